/*
 * Turns events and messages into scripts and hands them to the shell, which evaluates them in the
 * pages on its main thread. deliver calls the native listeners first, on the calling thread, and
 * then posts one job for the pages. The posted jobs own copies of their text and shared pointers
 * to what they use, so they do not need this handle to be alive.
 */
#include "src/lib/desktop/desktop_app_handle.h"

namespace parlen {

std::string page_message_script(const nlohmann::ordered_json& message) {
  // ASCII-only JSON is a valid script literal whatever the text holds; invalid UTF-8 is replaced.
  return "window.__PARLEN__&&window.__PARLEN__.receive(" +
         message.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + ");";
}

void DesktopAppHandle::post_to_page(std::string_view window_label, const nlohmann::ordered_json& message) {
  shell_->run_on_main_thread(
      [shell = shell_, label = std::string(window_label), script = page_message_script(message)] {
        // Looked up when the job runs, since the window may have gone by then; the message is
        // dropped in that case.
        if (auto* window = shell->window(label)) window->evaluate_script(script);
      });
}

void DesktopAppHandle::listen_native(std::string event, std::function<void(const EventPayload&)> listener) {
  std::lock_guard lock(native_mutex_);
  native_listeners_.emplace_back(std::move(event), std::move(listener));
}

void DesktopAppHandle::emit_once_heard(std::string_view event, const EventPayload& payload) {
  nlohmann::ordered_json message = {{"kind", "event"}, {"event", event}, {"payload", payload}};
  listeners_->deliver_once_heard(
      event, [shell = shell_, script = page_message_script(message)](const std::string& window) {
        shell->run_on_main_thread([shell, window, script] {
          if (auto* target = shell->window(window)) target->evaluate_script(script);
        });
      });
}

Status DesktopAppHandle::deliver(std::string_view window_label, std::string_view event,
                                 const EventPayload& payload) {
  std::vector<std::function<void(const EventPayload&)>> natives;
  {
    std::lock_guard lock(native_mutex_);
    for (const auto& [name, listener] : native_listeners_)
      if (name == event) natives.push_back(listener);
  }
  // Works on copies with the lock released, so a listener may itself call listen_native without
  // deadlock; one added that way first hears the next event.
  for (const auto& listener : natives) listener(payload);
  nlohmann::ordered_json message = {{"kind", "event"}, {"event", event}, {"payload", payload}};
  shell_->run_on_main_thread([shell = shell_, listeners = listeners_, label = std::string(window_label),
                              name = std::string(event), script = page_message_script(message)] {
    for (const std::string& target : shell->window_labels()) {
      // An empty label addresses every window, while "main" skips all others.
      if (!label.empty() && target != label) continue;
      if (!listeners->listens(target, name)) continue;
      if (auto* window = shell->window(target)) window->evaluate_script(script);
    }
  });
  return {};
}

}  // namespace parlen

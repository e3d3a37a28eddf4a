#pragma once
// The application handle of the desktop application: folders as a process decides them,
// main-thread jobs on the shell's event loop, and events delivered to the pages that listen.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/shell/shell.h"
#include "src/lib/bridge/event_listeners.h"
#include "src/lib/process_app_handle.h"

namespace parlen {

// The script that hands one message to a page's bridge (see the page's bridge module).
std::string page_message_script(const nlohmann::ordered_json& message);

class DesktopAppHandle : public ProcessAppHandle {
 public:
  explicit DesktopAppHandle(std::shared_ptr<platform::shell::Shell> shell)
      : shell_(std::move(shell)), listeners_(std::make_shared<EventListeners>()) {}

  bool run_on_main_thread(std::function<void()> job) override {
    return shell_->run_on_main_thread(std::move(job));
  }

  // Main thread only, like every use of the shell's windows.
  platform::shell::Shell& shell() { return *shell_; }
  EventListeners& listeners() { return *listeners_; }
  // Calls `listener` on the emitting thread for every later event of that name.
  void listen_native(std::string event, std::function<void(const EventPayload&)> listener);
  // Sends the event to one page that listens to it, now or as soon as one subscribes: for what
  // is found before any page has loaded.
  void emit_once_heard(std::string_view event, const EventPayload& payload);
  // Sends a message to one window's page, after everything sent before it.
  void post_to_page(std::string_view window_label, const nlohmann::ordered_json& message);

 protected:
  Status deliver(std::string_view window_label, std::string_view event, const EventPayload& payload) override;

 private:
  std::shared_ptr<platform::shell::Shell> shell_;
  std::shared_ptr<EventListeners> listeners_;
  std::mutex native_mutex_;  // guards native_listeners_
  std::vector<std::pair<std::string, std::function<void(const EventPayload&)>>> native_listeners_;
};

}  // namespace parlen

/*
 * Serves the page commands for system-wide shortcuts by turning texts into ServiceShortcut values
 * and passing them to the application's GlobalShortcutService. `registered_` records, by service
 * id, what pages added. register and is_registered ask the service what is taken, while the two
 * unregister commands go by the table. A press or release runs a callback that emits the event the
 * page named to the window that registered it.
 */
#include "src/lib/plugins/shortcut_plugin.h"

#include <fmt/format.h>

#include "platform/keys/global_shortcuts.h"
#include "src/lib/invoke/command_args.h"
#include "src/lib/invoke/dispatch.h"

namespace parlen {

namespace {

using nlohmann::ordered_json;
using platform::keys::GlobalShortcutService;
using platform::keys::ServiceShortcut;

// Returns from the enclosing function on error and leaves `var` in scope. It expands to two
// statements, so it cannot be the body of an unbraced if.
#define SHORTCUT_ARG(var, expr) \
  auto var = (expr);            \
  if (!var) return std::move(var).take_error();

Result<ServiceShortcut> parse(std::string_view text) {
  auto shortcut = platform::keys::parse_service_shortcut(text);
  if (!shortcut) return make_error(fmt::format("Failed to parse shortcut '{}': {}", text, shortcut.error()));
  return shortcut;
}

}  // namespace

PluginReply ShortcutPlugin::handle(const Invoke& invoke, std::string_view command) {
  const std::string_view name = invoke.command;
  if (command != "register" && command != "unregister" && command != "unregister_all" &&
      command != "is_registered")
    return make_error(command_not_found_text(command));
  auto service = invoke.app->try_state<GlobalShortcutService>();
  if (!service) return make_error("global shortcuts need the desktop shell");

  // Answered from the service without the lock, since the table is not read; a shortcut the
  // application itself holds there also counts as registered.
  if (command == "is_registered") {
    SHORTCUT_ARG(text, command_arg_text(name, "shortcut", invoke.body));
    SHORTCUT_ARG(shortcut, parse(*text));
    return ordered_json(service->is_registered(*shortcut));
  }
  std::lock_guard lock(mutex_);
  if (command == "unregister_all") {
    // The table keeps only texts, so each is parsed again for the service. A failed removal is
    // ignored, and the table is emptied regardless.
    for (const auto& [id, text] : registered_)
      if (auto shortcut = parse(text)) (void)service->unregister_shortcut(*shortcut);
    registered_.clear();
    return ordered_json(nullptr);
  }

  SHORTCUT_ARG(texts, command_arg_text_list(name, "shortcuts", invoke.body));
  // All texts are checked before anything changes, so a bad one leaves no half-done call.
  std::vector<ServiceShortcut> shortcuts;
  for (const std::string& text : *texts) {
    SHORTCUT_ARG(shortcut, parse(text));
    // Register checks the service, where the application's own bindings count too; unregister
    // checks the table, so a binding no page made is refused.
    if (command == "register" && service->is_registered(*shortcut))
      return make_error(fmt::format("Shortcut '{}' is already registered", text));
    if (command == "unregister" && !registered_.contains(shortcut->id))
      return make_error(fmt::format("Shortcut '{}' was not registered by a page", text));
    shortcuts.push_back(*shortcut);
  }

  if (command == "unregister") {
    for (const ServiceShortcut& shortcut : shortcuts) {
      registered_.erase(shortcut.id);
      if (auto removed = service->unregister_shortcut(shortcut); !removed)
        return std::move(removed).take_error();
    }
    return ordered_json(nullptr);
  }

  SHORTCUT_ARG(event, command_arg_text(name, "onEvent", invoke.body));
  if (!AppHandle::is_valid_event_name(*event))
    return make_error(fmt::format("invalid event name: {}", *event));
  // The service is part of the application's state and is handed the callback; a strong pointer in
  // it could hold the application alive through its own service.
  std::weak_ptr<AppHandle> weak = invoke.app;
  for (size_t i = 0; i < shortcuts.size(); ++i) {
    const std::string text = (*texts)[i];
    auto callback = [weak, window = invoke.window_label, event = *event, text](
                        const ServiceShortcut& shortcut, platform::keys::ShortcutState state) {
      auto app = weak.lock();
      if (!app) return;
      (void)app->emit_to(
          window, event,
          ordered_json{{"shortcut", text},
                       {"id", shortcut.id},
                       {"state", state == platform::keys::ShortcutState::Pressed ? "Pressed" : "Released"}});
    };
    if (auto added = service->register_shortcut(shortcuts[i], callback); !added)
      return make_error(fmt::format("Failed to register shortcut '{}': {}", text, added.error()));
    // Recorded only after the service accepted it, so a refused shortcut does not enter the table.
    registered_[shortcuts[i].id] = text;
  }
  return ordered_json(nullptr);
}

}  // namespace parlen

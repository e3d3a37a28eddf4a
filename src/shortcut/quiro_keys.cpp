/*
 * Runs the HotkeyManager on one thread and turns calls from other threads into messages to it.
 * init_quiro_keys_shortcuts starts that thread, waits until the hook runs, registers the start-up
 * bindings through the same channel later callers use, and then manages the state. A request
 * carries a promise that the thread fulfils after changing the manager and its two tables, so no
 * lock guards those. Between commands the thread hands hotkey events to handle_shortcut_event, and
 * destroying QuiroKeysState stops and joins it.
 */
#include "src/shortcut/quiro_keys.h"

#include <chrono>
#include <map>

#include "platform/keys/keyboard_hook.h"
#include "src/settings/defaults.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/handler.h"
#include "src/utils/log.h"

namespace parlen {
namespace {

constexpr std::string_view kTarget = "parlen_app_lib::shortcut::quiro_keys";

// Tables of the manager thread; no other thread sees them.
struct Registrations {
  std::map<std::string, keyhook::HotkeyId> binding_ids;
  std::map<keyhook::HotkeyId, std::pair<std::string, std::string>> bindings_by_id;  // binding id, hotkey text
};

// Parses and registers the new keys before touching the old ones, so a binding whose new text
// fails keeps its present hotkey. For example, with transcribe on id 1 and a new registration
// giving id 2, id 1 is unregistered and leaves bindings_by_id, then both maps tie transcribe to 2.
Status handle_register(keyhook::HotkeyManager& manager, Registrations& tables,
                       const QuiroKeysRegister& command) {
  auto hotkey = keyhook::parse_hotkey(command.hotkey);
  if (!hotkey)
    return make_error("Failed to parse hotkey '" + command.hotkey + "': " + hotkey.error().message());
  auto id = manager.register_hotkey(*hotkey);
  if (!id) return make_error("Failed to register hotkey: " + id.error().message());
  // A binding registered again with other keys keeps only the new ones; the old
  // registration would otherwise go on firing under the binding's name.
  if (auto previous = tables.binding_ids.find(command.binding_id); previous != tables.binding_ids.end()) {
    (void)manager.unregister(previous->second);
    // Erased even if the manager refused to unregister the old id: its events then find no entry
    // and the loop drops them.
    tables.bindings_by_id.erase(previous->second);
  }
  tables.binding_ids[command.binding_id] = *id;
  tables.bindings_by_id[*id] = {command.binding_id, command.hotkey};
  LOG_DEBUG(kTarget, "Registered quiro-keys shortcut: {} -> {}", command.binding_id,
            keyhook::debug_string(*hotkey));
  return {};
}

Status handle_unregister(keyhook::HotkeyManager& manager, Registrations& tables,
                         const QuiroKeysUnregister& command) {
  auto it = tables.binding_ids.find(command.binding_id);
  // An unknown binding counts as done, so a caller may unregister without knowing whether the
  // binding was registered.
  if (it == tables.binding_ids.end()) return {};
  keyhook::HotkeyId id = it->second;
  tables.binding_ids.erase(it);
  if (auto removed = manager.unregister(id); !removed)
    return make_error("Failed to unregister hotkey: " + removed.error().message());
  tables.bindings_by_id.erase(id);
  LOG_DEBUG(kTarget, "Unregistered quiro-keys shortcut: {}", command.binding_id);
  return {};
}

void quiro_keys_manager_thread(AppHandle* app, std::shared_ptr<QuiroKeysChannel> commands,
                               keyhook::RawEventSourceFactory make_source, std::promise<Status> started) {
  LOG_INFO(kTarget, "quiro-keys manager thread started");
  auto created = keyhook::HotkeyManager::create(make_source);
  // A failed start has to answer too: init_quiro_keys_shortcuts blocks on started until one of the
  // two paths sets it.
  if (!created) {
    std::string error = "Failed to create HotkeyManager: " + created.error().message();
    LOG_ERROR(kTarget, "{}", error);
    commands->close_receiver();
    started.set_value(make_error(error));
    return;
  }
  std::unique_ptr<keyhook::HotkeyManager> manager = std::move(created).value();
  started.set_value({});
  Registrations tables;

  while (true) {
    // Every waiting hotkey event is delivered before the next command is served.
    if (auto event = manager->try_recv()) {
      auto binding = tables.bindings_by_id.find(event->id);
      // An event can arrive between the last try_recv and an unregister; its id is then no longer
      // in the table.
      if (binding == tables.bindings_by_id.end()) continue;
      bool pressed = event->state == keyhook::HotkeyState::Pressed;
      LOG_DEBUG(kTarget, "quiro-keys event: binding={}, hotkey={}, state={}", binding->second.first,
                binding->second.second, pressed ? "Pressed" : "Released");
      // Runs on this thread, so commands and further events wait until the handler returns.
      handle_shortcut_event(*app, binding->second.first, binding->second.second, pressed);
      continue;
    }
    // This wait paces the loop: an idle thread doesn't spin, and a hotkey event that arrives
    // during it is picked up after about 10 ms at the latest.
    std::optional<QuiroKeysCommand> command;
    auto waited =
        commands->recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(10), command);
    if (waited == QuiroKeysChannel::Wait::Timeout) continue;
    if (waited == QuiroKeysChannel::Wait::Closed) {
      LOG_INFO(kTarget, "Command channel disconnected, shutting down");
      break;
    }
    if (auto* reg = std::get_if<QuiroKeysRegister>(&*command)) {
      reg->reply->set_value(handle_register(*manager, tables, *reg));
    } else if (auto* unreg = std::get_if<QuiroKeysUnregister>(&*command)) {
      unreg->reply->set_value(handle_unregister(*manager, tables, *unreg));
    } else {
      LOG_INFO(kTarget, "quiro-keys manager thread shutting down");
      break;
    }
  }
  LOG_INFO(kTarget, "quiro-keys manager thread stopped");
  // Requests still queued get no reply; their callers learn it from the broken promise.
  commands->close_receiver();
  manager.reset();
}

Status request(QuiroKeysState& state, QuiroKeysCommand command, std::shared_ptr<std::promise<Status>> reply,
               std::string_view verb) {
  auto answer = reply->get_future();
  {
    // Released before the wait for the answer; otherwise one slow request would hold up the other
    // requesters and the destructor.
    std::lock_guard lock(state.command_mutex);
    if (!state.command_sender || !state.command_sender->send(std::move(command)))
      return make_error("Failed to send " + std::string(verb) + " command");
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return make_error("Failed to receive " + std::string(verb) + " response");
  }
}

}  // namespace

// The shutdown has to be sent before the join, which waits for the manager thread to leave its
// loop. The last reference must not be dropped on that thread, as a thread can't join itself.
QuiroKeysState::~QuiroKeysState() {
  loop_running->store(false);
  recording_active.store(false);
  {
    std::lock_guard lock(command_mutex);
    if (command_sender) {
      command_sender->send(QuiroKeysShutdown{});
      command_sender->close_sender();
    }
  }
  std::lock_guard lock(manager_thread_mutex);
  if (manager_thread.joinable()) manager_thread.join();
}

Status register_quiro_keys_shortcut(QuiroKeysState& state, const ShortcutBinding& binding) {
  auto reply = std::make_shared<std::promise<Status>>();
  return request(state, QuiroKeysRegister{reply, binding.id, binding.current_binding}, reply, "register");
}

Status unregister_quiro_keys_shortcut(QuiroKeysState& state, const std::string& binding_id) {
  auto reply = std::make_shared<std::promise<Status>>();
  return request(state, QuiroKeysUnregister{reply, binding_id}, reply, "unregister");
}

std::shared_ptr<QuiroKeysState> quiro_keys_state(AppHandle& app) {
  return app.try_state<QuiroKeysState>();
}

Status init_quiro_keys_shortcuts(AppHandle& app) {
  auto hook = app.try_state<platform::keys::KeyboardHook>();
  if (!hook || !hook->make_source) {
    std::string error = "Failed to create HotkeyManager: no keyboard hook on this platform";
    LOG_ERROR(kTarget, "{}", error);
    return make_error(error);
  }
  auto state = std::make_shared<QuiroKeysState>();
  auto commands = std::make_shared<QuiroKeysChannel>();
  state->command_sender = commands;
  std::promise<Status> started;
  auto started_answer = started.get_future();
  // The thread shares ownership of the channel but has a plain pointer to app, so app must outlive
  // it.
  state->manager_thread =
      std::thread(quiro_keys_manager_thread, &app, commands, hook->make_source, std::move(started));
  // Waiting for the hook to run means a hook that cannot start is reported here, and the
  // caller can fall back to the shell's shortcut service instead of keeping dead shortcuts.
  if (Status hook_started = started_answer.get(); !hook_started) return hook_started;

  std::map<std::string, ShortcutBinding> defaults = build_default_settings().bindings;
  AppSettings settings = get_settings(app);
  // Walks the defaults, not the store, so a stored id without a default isn't registered; where
  // the store has an entry for an id, its keys win. A binding that fails is logged and the rest go
  // on, so init can succeed with some shortcuts missing.
  for (const auto& [id, default_binding] : defaults) {
    if (id == "cancel") continue;  // registered only while a recording runs
    if (id == "transcribe_with_post_process" && !settings.post_process_enabled) continue;
    auto stored = settings.bindings.find(id);
    const ShortcutBinding& binding = stored != settings.bindings.end() ? stored->second : default_binding;
    if (Status registered = register_quiro_keys_shortcut(*state, binding); !registered)
      LOG_ERROR(kTarget, "Failed to register quiro-keys shortcut {} during init: {}", id, registered.error());
  }
  if (app.try_state<QuiroKeysState>()) return {};  // the extra state shuts its thread down as it goes
  // Managed last, so quiro_keys_state doesn't find this state until the start-up bindings have
  // been tried.
  app.manage(state);
  LOG_INFO(kTarget, "quiro-keys shortcuts initialized");
  return {};
}

}  // namespace parlen

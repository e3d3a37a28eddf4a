#include "src/lib/commands/shortcut_commands.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "keyhook/hotkey.h"
#include "src/input/input_simulator_state.h"
#include "src/lib/commands/active_backend.h"
#include "src/lib/commands/command_support.h"
#include "src/lib/commands/settings_commands.h"
#include "src/secure_input/fallback.h"
#include "src/settings/defaults.h"
#include "src/settings/enum_names.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/bindings.h"
#include "src/shortcut/held_shortcuts.h"
#include "src/shortcut/initialize.h"
#include "src/shortcut/key_recording.h"
#include "src/shortcut/quiro_keys.h"
#include "src/shortcut/shell_service.h"
#include "src/shortcut/shortcut_support.h"
#include "src/utils/log.h"

namespace parlen::commands {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kTarget = "parlen_app_lib::shortcut";
constexpr const char* kCommandsTarget = "parlen_app_lib::commands";

ordered_json binding_json(const ShortcutBinding& binding) {
  return {{"id", binding.id},
          {"name", binding.name},
          {"description", binding.description},
          {"default_binding", binding.default_binding},
          {"current_binding", binding.current_binding}};
}

ordered_json binding_response(bool success, const std::optional<ShortcutBinding>& binding,
                              const std::optional<std::string>& error) {
  return {{"success", success},
          {"binding", binding ? binding_json(*binding) : ordered_json(nullptr)},
          {"error", error ? ordered_json(*error) : ordered_json(nullptr)}};
}

void restore_previous_binding(AppHandle& app, const ShortcutBinding& previous) {
  if (auto restored = register_with_active_backend(app, previous); !restored)
    LOG_ERROR(kTarget, "Failed to restore previous binding '{}' ({}): {}", previous.id,
              previous.current_binding, restored.error());
}

CommandReply change_binding(AppHandle& app, const std::string& id, const std::string& shortcut) {
  if (trim_unicode(shortcut).empty()) return make_error("Binding cannot be empty");
  AppSettings settings = load_stored_settings(app);
  ShortcutBinding previous;
  const bool stored = settings.bindings.contains(id);
  if (stored) {
    previous = settings.bindings.at(id);
  } else {
    LOG_WARN(kTarget, "Binding '{}' not found in settings, creating from defaults", id);
    const AppSettings defaults = build_default_settings();
    auto found = defaults.bindings.find(id);
    if (found == defaults.bindings.end()) {
      const std::string error = fmt::format("Binding with id '{}' not found in defaults", id);
      LOG_WARN(kTarget, "change_binding error: {}", error);
      return binding_response(false, std::nullopt, error);
    }
    previous = found->second;
  }
  if (id == "cancel" && stored) {
    // Registered only while a dictation records, so nothing to check with a back end now.
    previous.current_binding = shortcut;
    settings.bindings[id] = previous;
    if (auto saved = save_settings(app, settings); !saved) return make_error(saved.error());
    apply_secure_input_fallback(app);
    return binding_response(true, previous, std::nullopt);
  }
  if (auto removed = unregister_with_active_backend(app, previous); !removed)
    LOG_ERROR(kTarget, "change_binding error: {}",
              fmt::format("Failed to unregister shortcut: {}", removed.error()));
  if (auto valid = check_shortcut_for(active_keyboard_implementation(app, settings), shortcut); !valid) {
    LOG_WARN(kTarget, "change_binding validation error: {}", valid.error());
    restore_previous_binding(app, previous);
    return make_error(valid.error());
  }
  ShortcutBinding updated = previous;
  updated.current_binding = shortcut;
  if (auto registered = register_with_active_backend(app, updated); !registered) {
    const std::string error = fmt::format("Failed to register shortcut: {}", registered.error());
    LOG_ERROR(kTarget, "change_binding error: {}", error);
    restore_previous_binding(app, previous);
    return binding_response(false, std::nullopt, error);
  }
  // A refusal above leaves the list alone: the binding keeps its previous keys, and the
  // answer tells the page about the new ones.
  if (active_keyboard_implementation(app, settings) == KeyboardImplementation::ShellService)
    note_service_registration(app, id, shortcut, {});
  settings.bindings[id] = updated;
  if (auto saved = save_settings(app, settings); !saved) return make_error(saved.error());
  apply_secure_input_fallback(app);
  return binding_response(true, updated, std::nullopt);
}

std::string_view backend_name(KeyboardImplementation backend) {
  return stored_name(backend);
}

CommandReply change_keyboard_implementation(AppHandle& app, const std::string& text) {
  KeyboardImplementation chosen = KeyboardImplementation::ShellService;
  if (text == "quiro_keys") {
    chosen = KeyboardImplementation::QuiroKeys;
  } else if (text != "shell_service") {
    LOG_WARN(kTarget, "Invalid keyboard implementation '{}', defaulting to shell_service", text);
  }
  if (chosen == KeyboardImplementation::QuiroKeys && !own_hook_offered(app))
    return make_error(kOwnHookNotOffered);
  const AppSettings current = load_stored_settings(app);
  // The back end serving now: after a fallback at start it is the shell's service, whatever
  // the stored choice says, and choosing the own hook again tries to start it.
  const KeyboardImplementation previous = active_keyboard_implementation(app, current);
  auto result = [](const std::vector<std::string>& reset) {
    return ordered_json{{"success", true}, {"reset_bindings", reset}};
  };
  if (previous == chosen && current.keyboard_implementation == chosen) return result({});
  LOG_INFO(kTarget, "Switching keyboard implementation from {} to {}", backend_name(previous),
           backend_name(chosen));
  for (const auto& [id, binding] : current.bindings) {
    if (id == "cancel") continue;
    if (auto removed = unregister_with_backend(app, previous, binding); !removed)
      LOG_WARN(kTarget, "Failed to unregister shortcut '{}' during switch: {}", id, removed.error());
  }
  if (auto saved = change_settings(app, [&](AppSettings& s) { s.keyboard_implementation = chosen; }); !saved)
    return make_error(saved.error());
  if (auto fallback = app.try_state<KeyboardRunFallback>()) fallback->active = false;

  if (chosen == KeyboardImplementation::ShellService) {
    apply_secure_input_fallback(app);
  } else if (!quiro_keys_state(app)) {
    if (auto started = init_quiro_keys_shortcuts(app); !started) {
      LOG_ERROR(kTarget, "Failed to initialize QuiroKeys: {}", started.error());
      if (auto reverted = change_settings(
              app, [](AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::ShellService; });
          !reverted)
        LOG_ERROR(kTarget, "Failed to store the shell_service fallback: {}", reverted.error());
      apply_secure_input_fallback(app);
      init_service_shortcuts(app);
      return make_error(
          fmt::format("Failed to initialize QuiroKeys: {}. Reverted to shell_service.", started.error()));
    }
    // The starter registered every binding already.
    apply_secure_input_fallback(app);
    return result({});
  }

  const AppSettings defaults = build_default_settings();
  AppSettings settings = load_stored_settings(app);
  std::vector<std::string> reset;
  for (const auto& [id, default_binding] : defaults.bindings) {
    if (id == "cancel") continue;
    if (id == "transcribe_with_post_process" && !settings.post_process_enabled) continue;
    auto stored = settings.bindings.find(id);
    ShortcutBinding binding = stored == settings.bindings.end() ? default_binding : stored->second;
    if (auto valid = check_shortcut_for(chosen, binding.current_binding); !valid) {
      LOG_INFO(kTarget, "Shortcut '{}' ({}) is invalid for {}: {}. Resetting to default.", id,
               binding.current_binding, backend_name(chosen), valid.error());
      binding.current_binding = default_binding.current_binding;
      settings.bindings[id] = binding;
      reset.push_back(id);
    }
    Status registered = register_with_backend(app, chosen, binding);
    if (chosen == KeyboardImplementation::ShellService)
      note_service_registration(app, id, binding.current_binding, registered);
    if (!registered)
      LOG_ERROR(kTarget, "Failed to register shortcut '{}' for {}: {}", id, backend_name(chosen),
                registered.error());
  }
  if (!reset.empty()) {
    if (auto saved = save_settings(app, settings); !saved) return make_error(saved.error());
  }
  apply_secure_input_fallback(app);
  ordered_json payload{{"setting", "keyboard_implementation"}, {"value", text}, {"reset_bindings", reset}};
  (void)app.emit("settings-changed", payload);
  LOG_INFO(kTarget, "Keyboard implementation switched to {}", backend_name(chosen));
  return result(reset);
}

}  // namespace

Status check_shortcut_for(KeyboardImplementation backend, std::string_view shortcut) {
  if (backend == KeyboardImplementation::ShellService) return validate_service_shortcut(shortcut);
  if (trim_unicode(shortcut).empty()) return make_error("Shortcut cannot be empty");
  if (auto parsed = keyhook::parse_hotkey(shortcut); !parsed)
    return make_error(fmt::format("Invalid shortcut for QuiroKeys: {}", parsed.error().message()));
  return {};
}

void install_shortcut_commands(CommandTable& table) {
  install(table, "change_binding", [](AppHandle& app, const json& args) -> CommandReply {
    return change_binding(app, args.at("id").get<std::string>(), args.at("binding").get<std::string>());
  });
  install(table, "reset_binding", [](AppHandle& app, const json& args) -> CommandReply {
    const std::string id = args.at("id").get<std::string>();
    const AppSettings settings = load_stored_settings(app);
    auto found = settings.bindings.find(id);
    if (found == settings.bindings.end())
      return make_error(fmt::format("Binding with id '{}' not found", id));
    return change_binding(app, id, found->second.default_binding);
  });
  install(table, "suspend_all_bindings", [](AppHandle& app, const json&) -> CommandReply {
    suspend_all_shortcuts(app);
    return null_reply();
  });
  install(table, "resume_all_bindings", [](AppHandle& app, const json&) -> CommandReply {
    resume_all_shortcuts(app);
    return null_reply();
  });
  install(table, "change_keyboard_implementation_setting",
          [](AppHandle& app, const json& args) -> CommandReply {
            return change_keyboard_implementation(app, args.at("implementation").get<std::string>());
          });
  install(table, "get_keyboard_implementation", [](AppHandle& app, const json&) -> CommandReply {
    return ordered_json(std::string(stored_name(load_stored_settings(app).keyboard_implementation)));
  });
  install(table, "get_shortcut_service_status",
          [](AppHandle& app, const json&) -> CommandReply { return shortcut_service_status(app); });
  install(table, "start_quiro_keys_recording", [](AppHandle& app, const json& args) -> CommandReply {
    return reply(start_shortcut_recording(app, args.at("bindingId").get<std::string>()));
  });
  install(table, "stop_quiro_keys_recording",
          [](AppHandle& app, const json&) -> CommandReply { return reply(stop_shortcut_recording(app)); });
}

void install_initialization_commands(CommandTable& table) {
  install(table, "initialize_input_simulator", [](AppHandle& app, const json&) -> CommandReply {
    if (app.try_state<InputSimulatorState>()) {
      LOG_DEBUG(kCommandsTarget, "Input simulator already initialized");
      return null_reply();
    }
    if (auto created = initialize_input_simulator(app); !created) {
      LOG_WARN(kCommandsTarget, "{} (accessibility permissions may not be granted)", created.error());
      return make_error(fmt::format("Failed to initialize input system: {}", created.error()));
    }
    LOG_INFO(kCommandsTarget, "Input simulator initialized successfully after permission grant");
    return null_reply();
  });
  install(table, "initialize_shortcuts", [](AppHandle& app, const json&) -> CommandReply {
    initialize_shortcuts(app);
    return null_reply();
  });
}

}  // namespace parlen::commands

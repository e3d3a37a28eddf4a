#include "src/lib/registry/command_registry.h"

#include <cctype>

#include "src/lib/registry/exported_types.h"

namespace parlen::registry {

namespace {

using T = TypeDescription;

const T kBool = T::of(Primitive::Bool);
const T kText = T::of(Primitive::Text);
const T kI32 = T::of(Primitive::I32);
const T kI64 = T::of(Primitive::I64);
const T kU16 = T::of(Primitive::U16);
const T kU32 = T::of(Primitive::U32);
const T kU64 = T::of(Primitive::U64);
const T kUsize = T::of(Primitive::Usize);
const T kUnit = T::unit();

struct Arg {
  const char* name;
  T type;
};

CommandDescription command(std::string_view name, bool asynchronous, std::vector<Arg> args, ResultShape shape,
                           T result, std::string_view docs = {}) {
  CommandDescription description;
  description.name = std::string(name);
  description.asynchronous = asynchronous;
  description.arguments.reserve(args.size());
  for (auto& arg : args)
    description.arguments.push_back({arg.name, camel_case_key(arg.name), std::move(arg.type)});
  description.shape = shape;
  description.result = std::move(result);
  description.docs = std::string(docs);
  return description;
}

constexpr bool kSync = false;
constexpr bool kAsync = true;
constexpr ResultShape kNone = ResultShape::None;
constexpr ResultShape kValue = ResultShape::Value;
constexpr ResultShape kOutcome = ResultShape::Outcome;

NamedTypeDefinition record(std::string_view declared_in, std::vector<FieldDescription> fields,
                           std::string_view docs = {}) {
  NamedTypeDefinition definition;
  definition.declared_in = std::string(declared_in);
  definition.docs = std::string(docs);
  definition.fields = std::move(fields);
  return definition;
}

T implementation_change_result(NamedTypeRegistry& types) {
  return types.define("ImplementationChangeResult", [](NamedTypeRegistry&) {
    return record("src/shortcut",
                  {{"success", kBool},
                   {"reset_bindings", T::list(kText),
                    "List of binding IDs that were reset to defaults due to incompatibility"}},
                  "Result of changing keyboard implementation");
  });
}

T held_shortcut(NamedTypeRegistry& types) {
  return types.define("HeldShortcut", [](NamedTypeRegistry&) {
    return record("src/shortcut",
                  {{"binding_id", kText},
                   {"shortcut", kText, "The combination another application holds, in the stored form"}},
                  "A binding whose keys another application already holds");
  });
}

T available_accelerators(NamedTypeRegistry& types) {
  return types.define("AvailableAccelerators", [](NamedTypeRegistry& inner) {
    T device = inner.define("GpuDeviceOption", [](NamedTypeRegistry&) {
      return record("src/commands/transcription",
                    {{"id", kText}, {"name", kText}, {"total_vram_mb", kUsize}});
    });
    return record(
        "src/commands/transcription",
        {{"transcribe", T::list(kText)}, {"ort", T::list(kText)}, {"gpu_devices", T::list(device)}});
  });
}

T secure_input_status(NamedTypeRegistry& types) {
  return types.define("SecureInputStatus", [](NamedTypeRegistry&) {
    return record(
        "src/secure_input",
        {{"enabled", kBool, "Secure input is currently enabled (live check)"},
         {"sustained", kBool,
          "Enabled continuously long enough to be considered stuck (not just a\npassword field gaining "
          "momentary focus)"},
         {"culprit_pid", T::optional(kI32)},
         {"culprit_name", T::optional(kText)},
         {"fallback_active", kBool, "Fallback registrations are currently active"},
         {"covered_bindings", T::list(kText), "Binding ids shadow-registered with identical semantics"},
         {"degraded_bindings", T::list(kText),
          "Side-specific binding ids widened to match either side while shadowed"},
         {"uncovered_bindings", T::list(kText),
          "Binding ids that cannot fire at all (e.g. fn+key, registration failure)"},
         {"recorder_blocked", kBool,
          "The user tried to record a shortcut while secure input was active.\nTreated as user impact "
          "even when every binding is covered, so the\nwarning banner appears and explains why "
          "recording refused."}});
  });
}

T delivery_routes(NamedTypeRegistry& types) {
  return types.define("DeliveryRoutes", [](NamedTypeRegistry&) {
    return record(
        "src/input",
        {{"typing", kText,
          "\"xtest\", \"virtual_keyboard\", \"kwin_fake_input\" or a typing tool's name; empty when "
          "none works"},
         {"paste_keys", kText, "The same for the paste keys"}},
        "Which way Auto types and which way the paste keys go in this session");
  });
}

T shortcut_service_status(NamedTypeRegistry& types) {
  return types.define("ShortcutServiceStatus", [](NamedTypeRegistry& inner) {
    T command_line = inner.define("ShortcutCommandLine", [](NamedTypeRegistry&) {
      return record("src/shortcut", {{"id", kText}, {"command", kText}},
                    "The line that acts on the running instance as the binding does");
    });
    return record(
        "src/shortcut",
        {{"provider", kText,
          "\"key_grabs\" (X11), \"portal\" (the desktop portal's global shortcuts) or \"none\"\n(a Wayland "
          "session whose desktop offers no global shortcuts)"},
         {"own_hook_available", kBool},
         {"triggers", T::map(kText), "Binding id -> the trigger the desktop portal assigned"},
         {"commands", T::list(command_line)},
         {"desktop", kText,
          "Where the user binds the commands when nothing else starts a dictation:\n\"sway\", "
          "\"wlroots\" (another wlroots compositor), \"gnome\", \"kde\" or \"other\""}},
        "How system-wide shortcuts reach this session");
  });
}

T keyboard_diagnostic_report(NamedTypeRegistry& types) {
  return types.define("KeyboardDiagnosticReport", [](NamedTypeRegistry&) {
    return record("src/secure_input",
                  {{"secure_input_enabled", kBool},
                   {"culprit_pid", T::optional(kI32)},
                   {"culprit_name", T::optional(kText)},
                   {"key_down", kU32, "Counts only — key identity is deliberately never captured."},
                   {"key_up", kU32},
                   {"flags_changed", kU32},
                   {"mouse", kU32},
                   {"duration_ms", kU32}});
  });
}

T windows_microphone_permission_status(NamedTypeRegistry& types) {
  return types.define("WindowsMicrophonePermissionStatus", [](NamedTypeRegistry& inner) {
    T access = describe_permission_access(inner);
    return record("src/commands/audio", {{"supported", kBool},
                                         {"overall_access", access},
                                         {"device_access", access},
                                         {"app_access", access},
                                         {"desktop_app_access", access}});
  });
}

T custom_sounds(NamedTypeRegistry& types) {
  return types.define("CustomSounds", [](NamedTypeRegistry&) {
    return record("src/commands/audio", {{"start", kBool}, {"stop", kBool}});
  });
}

T model_load_status(NamedTypeRegistry& types) {
  return types.define("ModelLoadStatus", [](NamedTypeRegistry&) {
    return record("src/commands/transcription",
                  {{"is_loaded", kBool}, {"current_model", T::optional(kText)}});
  });
}

T paginated_history(NamedTypeRegistry& types) {
  return types.define("PaginatedHistory", [](NamedTypeRegistry& inner) {
    T entry = describe_history_entry(inner);
    return record("src/commands/history", {{"entries", T::list(entry)}, {"has_more", kBool}});
  });
}

}  // namespace

std::string camel_case_key(std::string_view snake_name) {
  std::string key;
  key.reserve(snake_name.size());
  for (size_t i = 0; i < snake_name.size(); ++i) {
    const char c = snake_name[i];
    if (c == '_' && i + 1 < snake_name.size() &&
        std::isalpha(static_cast<unsigned char>(snake_name[i + 1]))) {
      key += static_cast<char>(std::toupper(static_cast<unsigned char>(snake_name[++i])));
    } else {
      key += c;
    }
  }
  return key;
}

std::string kebab_case(std::string_view type_name) {
  std::string name;
  for (size_t i = 0; i < type_name.size(); ++i) {
    const auto c = static_cast<unsigned char>(type_name[i]);
    if (std::isupper(c)) {
      if (i > 0) name += '-';
      name += static_cast<char>(std::tolower(c));
    } else {
      name += static_cast<char>(c);
    }
  }
  return name;
}

std::vector<CommandDescription> build_command_registry(NamedTypeRegistry& types) {
  const T optional_text = T::optional(kText);
  const T binding_response = describe_binding_response(types);
  auto flag_setting = [](std::string_view name) {
    return command(name, kSync, {{"enabled", kBool}}, kOutcome, kUnit);
  };
  auto text_setting = [](std::string_view name, const char* arg) {
    return command(name, kSync, {{arg, kText}}, kOutcome, kUnit);
  };
  auto ms_setting = [](std::string_view name) {
    return command(name, kSync, {{"ms", kU64}}, kOutcome, kUnit);
  };
  auto no_args = [](std::string_view name, ResultShape shape, T result, std::string_view docs = {}) {
    return command(name, kSync, {}, shape, std::move(result), docs);
  };
  auto model_task = [](std::string_view name) {
    return command(name, kAsync, {{"model_id", kText}}, kOutcome, kUnit);
  };

  std::vector<CommandDescription> commands;
  commands.reserve(123);
  commands.push_back(
      command("change_binding", kSync, {{"id", kText}, {"binding", kText}}, kOutcome, binding_response));
  commands.push_back(command("reset_binding", kSync, {{"id", kText}}, kOutcome, binding_response));
  commands.push_back(command("change_shortcut_activation_setting", kSync,
                             {{"activation", describe_shortcut_activation(types)}}, kOutcome, kUnit));
  commands.push_back(ms_setting("change_hold_threshold_ms_setting"));
  commands.push_back(flag_setting("change_audio_feedback_setting"));
  commands.push_back(command("change_audio_feedback_volume_setting", kSync,
                             {{"volume", T::of(Primitive::F32)}}, kOutcome, kUnit));
  commands.push_back(text_setting("change_sound_theme_setting", "theme"));
  commands.push_back(text_setting("change_theme_setting", "theme"));
  commands.push_back(flag_setting("change_start_hidden_setting"));
  commands.push_back(flag_setting("change_autostart_setting"));
  commands.push_back(flag_setting("change_translate_to_english_setting"));
  commands.push_back(text_setting("change_selected_language_setting", "language"));
  commands.push_back(text_setting("change_overlay_position_setting", "position"));
  commands.push_back(text_setting("change_overlay_style_setting", "style"));
  commands.push_back(flag_setting("change_debug_mode_setting"));
  commands.push_back(command("change_word_correction_threshold_setting", kSync,
                             {{"threshold", T::of(Primitive::F64)}}, kOutcome, kUnit));
  commands.push_back(ms_setting("change_extra_recording_buffer_setting"));
  commands.push_back(ms_setting("change_paste_delay_ms_setting"));
  commands.push_back(ms_setting("change_paste_delay_after_ms_setting"));
  commands.push_back(flag_setting("change_reliable_paste_setting"));
  commands.push_back(text_setting("change_paste_method_setting", "method"));
  commands.push_back(no_args("get_available_typing_tools", kValue, T::list(kText)));
  commands.push_back(no_args("get_delivery_routes", kValue, delivery_routes(types),
                             "Which way Auto types and which way the paste keys go in this session"));
  commands.push_back(text_setting("change_typing_tool_setting", "tool"));
  commands.push_back(flag_setting("change_type_newlines_setting"));
  commands.push_back(
      command("change_external_script_path_setting", kSync, {{"path", optional_text}}, kOutcome, kUnit));
  commands.push_back(text_setting("change_clipboard_handling_setting", "handling"));
  commands.push_back(flag_setting("change_auto_submit_setting"));
  commands.push_back(text_setting("change_auto_submit_key_setting", "key"));
  commands.push_back(flag_setting("change_post_process_enabled_setting"));
  commands.push_back(flag_setting("change_experimental_enabled_setting"));
  commands.push_back(command("change_post_process_base_url_setting", kSync,
                             {{"provider_id", kText}, {"base_url", kText}}, kOutcome, kUnit));
  commands.push_back(command("change_post_process_api_key_setting", kSync,
                             {{"provider_id", kText}, {"api_key", kText}}, kOutcome, kUnit));
  commands.push_back(
      no_args("get_api_key_storage_notices", kValue, T::map(kText),
              "The providers whose API key this run holds but the keyring did not take, each with the "
              "reason.\nSuch a key is not in the settings file and is gone at the next start."));
  commands.push_back(command("change_post_process_model_setting", kSync,
                             {{"provider_id", kText}, {"model", kText}}, kOutcome, kUnit));
  commands.push_back(text_setting("set_post_process_provider", "provider_id"));
  commands.push_back(
      command("fetch_post_process_models", kAsync, {{"provider_id", kText}}, kOutcome, T::list(kText)));
  commands.push_back(command("add_post_process_prompt", kSync, {{"name", kText}, {"prompt", kText}}, kOutcome,
                             describe_llm_prompt(types)));
  commands.push_back(command("update_post_process_prompt", kSync,
                             {{"id", kText}, {"name", kText}, {"prompt", kText}}, kOutcome, kUnit));
  commands.push_back(text_setting("delete_post_process_prompt", "id"));
  commands.push_back(text_setting("set_post_process_selected_prompt", "id"));
  commands.push_back(command("update_custom_words", kSync, {{"words", T::list(kText)}}, kOutcome, kUnit));
  commands.push_back(
      no_args("suspend_all_bindings", kOutcome, kUnit,
              "Temporarily unregister all bindings while the user is recording a\nshortcut in the UI. "
              "This avoids firing actions while keys are recorded."));
  commands.push_back(no_args("resume_all_bindings", kOutcome, kUnit,
                             "Re-register all bindings after the user has finished recording."));
  commands.push_back(flag_setting("change_mute_while_recording_setting"));
  commands.push_back(flag_setting("change_append_trailing_space_setting"));
  commands.push_back(flag_setting("change_lazy_stream_close_setting"));
  commands.push_back(flag_setting("change_vad_enabled_setting"));
  commands.push_back(command("change_vad_backend_setting", kAsync, {{"backend", describe_vad_backend(types)}},
                             kOutcome, kUnit));
  commands.push_back(flag_setting("change_filler_word_removal_enabled_setting"));
  commands.push_back(text_setting("change_app_language_setting", "language"));
  commands.push_back(flag_setting("change_update_checks_setting"));
  commands.push_back(flag_setting("change_show_whats_new_on_update_setting"));
  commands.push_back(text_setting("change_whats_new_last_seen_version_setting", "version"));
  commands.push_back(
      command("change_keyboard_implementation_setting", kSync, {{"implementation", kText}}, kOutcome,
              implementation_change_result(types),
              "Change the keyboard implementation with runtime switching.\nThis will unregister all "
              "shortcuts from the old implementation,\nvalidate shortcuts for the new implementation "
              "(resetting invalid ones to defaults),\nand register them with the new implementation."));
  commands.push_back(
      no_args("get_keyboard_implementation", kValue, kText, "Get the current keyboard implementation"));
  commands.push_back(flag_setting("change_show_tray_icon_setting"));
  commands.push_back(command("change_transcribe_accelerator_setting", kSync,
                             {{"accelerator", describe_transcribe_accelerator_setting(types)}}, kOutcome,
                             kUnit));
  commands.push_back(command("change_ort_accelerator_setting", kSync,
                             {{"accelerator", describe_onnx_runtime_accelerator_setting(types)}}, kOutcome,
                             kUnit));
  commands.push_back(
      command("change_transcribe_gpu_device", kSync, {{"device", optional_text}}, kOutcome, kUnit));
  commands.push_back(
      command("get_available_accelerators", kAsync, {}, kValue, available_accelerators(types),
              "Return which accelerators and GPU devices are available for this build.\n\n"
              "First-call cost is dominated by enumerating GPU devices through the\nspeech library's "
              "back ends, which load libraries and probe hardware;\nthe work runs on a worker thread so "
              "the page's thread stays responsive.\nThe desktop start computes the list once in "
              "advance."));
  commands.push_back(no_args("get_shortcut_service_status", kValue, shortcut_service_status(types),
                             "How system-wide shortcuts reach this session: X key grabs, the desktop\n"
                             "portal (with the triggers it assigned), or none"));
  commands.push_back(command("start_quiro_keys_recording", kSync, {{"binding_id", kText}}, kOutcome, kUnit,
                             "Start key recording mode"));
  commands.push_back(no_args("stop_quiro_keys_recording", kOutcome, kUnit, "Stop key recording mode"));
  commands.push_back(no_args("get_secure_input_status", kValue, secure_input_status(types)));
  commands.push_back(no_args("get_held_shortcuts", kValue, T::list(held_shortcut(types)),
                             "Bindings whose keys another application already holds"));
  commands.push_back(command("run_keyboard_diagnostic", kAsync, {{"duration_secs", T::optional(kU32)}},
                             kOutcome, keyboard_diagnostic_report(types)));
  commands.push_back(no_args("trigger_update_check", kOutcome, kUnit));
  commands.push_back(no_args("show_main_window_command", kOutcome, kUnit));
  commands.push_back(no_args("cancel_operation", kNone, kUnit));
  commands.push_back(no_args("is_portable", kValue, kBool));
  commands.push_back(no_args("is_update_checks_locked", kValue, kBool));
  commands.push_back(no_args("get_app_dir_path", kOutcome, kText));
  commands.push_back(no_args("get_app_settings", kOutcome, describe_app_settings(types)));
  commands.push_back(no_args("get_default_settings", kOutcome, describe_app_settings(types)));
  commands.push_back(no_args("get_log_dir_path", kOutcome, kText));
  commands.push_back(
      command("set_log_level", kSync, {{"level", describe_log_level(types)}}, kOutcome, kUnit));
  commands.push_back(no_args("open_recordings_folder", kOutcome, kUnit));
  commands.push_back(no_args("open_log_dir", kOutcome, kUnit));
  commands.push_back(no_args("open_app_data_dir", kOutcome, kUnit));
  commands.push_back(no_args("open_models_folder", kOutcome, kUnit));
  commands.push_back(
      no_args("check_apple_intelligence_available", kValue, kBool,
              "Check if Apple Intelligence is available on this device.\nCalled by the frontend when "
              "the user selects Apple Intelligence provider."));
  commands.push_back(
      no_args("initialize_input_simulator", kOutcome, kUnit,
              "Try to initialize the keyboard and mouse input simulator.\nOn macOS, this will return "
              "an error if accessibility permissions are not granted."));
  commands.push_back(
      no_args("initialize_shortcuts", kOutcome, kUnit,
              "Initialize keyboard shortcuts.\nOn macOS, this should be called after accessibility "
              "permissions are granted.\nThis is idempotent - calling it multiple times is safe."));
  commands.push_back(
      command("get_available_models", kAsync, {}, kOutcome, T::list(describe_model_info(types))));
  commands.push_back(command("get_model_info", kAsync, {{"model_id", kText}}, kOutcome,
                             T::optional(describe_model_info(types))));
  commands.push_back(model_task("download_model"));
  commands.push_back(model_task("delete_model"));
  commands.push_back(model_task("cancel_download"));
  commands.push_back(model_task("set_active_model"));
  commands.push_back(
      no_args("skip_onboarding", kNone, kUnit,
              "Parlen: finish onboarding without choosing a model. The user can download\none later "
              "from the Models tab; until then the transcribe shortcut opens\nthat tab instead of "
              "recording (see `TranscribeAction::start`)."));
  commands.push_back(command("get_current_model", kAsync, {}, kOutcome, kText));
  commands.push_back(command("get_transcription_model_status", kAsync, {}, kOutcome, optional_text));
  commands.push_back(command("is_model_loading", kAsync, {}, kOutcome, kBool));
  commands.push_back(
      command("rescan_local_models", kAsync, {}, kOutcome, kUnit,
              "Re-scan local sources (custom models dir + shared HF cache) for models added\nsince "
              "launch"));
  commands.push_back(command("update_microphone_mode", kAsync, {{"always_on", kBool}}, kOutcome, kUnit));
  commands.push_back(no_args("get_microphone_mode", kOutcome, kBool));
  commands.push_back(no_args("get_windows_microphone_permission_status", kValue,
                             windows_microphone_permission_status(types)));
  commands.push_back(no_args("open_microphone_privacy_settings", kOutcome, kUnit));
  const T devices = T::list(describe_audio_device(types));
  commands.push_back(command("get_available_microphones", kAsync, {}, kOutcome, devices));
  commands.push_back(command("set_selected_microphone", kAsync, {{"device_name", kText}}, kOutcome, kUnit));
  commands.push_back(no_args("get_selected_microphone", kOutcome, kText));
  commands.push_back(command("get_available_output_devices", kAsync, {}, kOutcome, devices));
  commands.push_back(text_setting("set_selected_output_device", "device_name"));
  commands.push_back(no_args("get_selected_output_device", kOutcome, kText));
  commands.push_back(command("play_test_sound", kAsync, {{"sound_type", kText}}, kNone, kUnit));
  commands.push_back(no_args("check_custom_sounds", kValue, custom_sounds(types)));
  commands.push_back(text_setting("set_clamshell_microphone", "device_name"));
  commands.push_back(no_args("get_clamshell_microphone", kOutcome, kText));
  commands.push_back(no_args("is_recording", kValue, kBool));
  commands.push_back(command("get_microphone_channels", kAsync, {{"device_name", kText}}, kOutcome, kU16));
  commands.push_back(
      command("set_selected_channel", kAsync, {{"channel", T::optional(kU16)}}, kOutcome, kUnit));
  commands.push_back(command("set_model_unload_timeout", kSync,
                             {{"timeout", describe_model_unload_timeout(types)}}, kNone, kUnit));
  commands.push_back(no_args("get_model_load_status", kOutcome, model_load_status(types)));
  commands.push_back(no_args("unload_model_manually", kOutcome, kUnit));
  commands.push_back(command("get_history_entries", kAsync,
                             {{"cursor", T::optional(kI64)}, {"limit", T::optional(kUsize)}}, kOutcome,
                             paginated_history(types)));
  commands.push_back(command("toggle_history_entry_saved", kAsync, {{"id", kI64}}, kOutcome, kUnit));
  commands.push_back(command("get_audio_file_path", kAsync, {{"file_name", kText}}, kOutcome, kText));
  commands.push_back(command("delete_history_entry", kAsync, {{"id", kI64}}, kOutcome, kUnit));
  commands.push_back(command("retry_history_entry_transcription", kAsync, {{"id", kI64}}, kOutcome, kUnit));
  commands.push_back(command("update_history_limit", kAsync, {{"limit", kUsize}}, kOutcome, kUnit));
  commands.push_back(
      command("update_recording_retention_period", kAsync, {{"period", kText}}, kOutcome, kUnit));
  commands.push_back(
      no_args("read_diagnostic_log", kOutcome, kText,
              "Read the tail of the app log file so the frontend can attach it to a\nuser-submitted "
              "diagnostic report. The native side resolves the exact (portable-aware)\npath the logger "
              "writes to."));
  commands.push_back(
      no_args("is_laptop", kOutcome, kBool,
              "Checks if the machine is a laptop by detecting battery presence\n\nThis reads the "
              "power supplies the kernel lists.\nReturns true if a system battery is detected "
              "(laptop), false otherwise (desktop)"));
  commands.push_back(
      no_args("is_tray_host_available", kOutcome, kBool,
              "Whether the desktop has a tray host that shows the tray icon: a StatusNotifierWatcher\nwith a "
              "registered host, or an owner of the system-tray selection"));
  commands.push_back(no_args("get_desktop_session", kValue, kText,
                             "The desktop session this run found at start, in one line: X11 or Wayland, the "
                             "variables\nit was told by, the windowing system of the windows and what the "
                             "compositor offers"));
  return commands;
}

std::vector<TypedEvent> register_typed_events(NamedTypeRegistry& types) {
  std::vector<TypedEvent> events;
  for (auto describe :
       {describe_history_update_payload, describe_stream_text_event, describe_stream_phase_event}) {
    T payload = describe(types);
    events.push_back({kebab_case(payload.name), payload});
  }
  return events;
}

}  // namespace parlen::registry

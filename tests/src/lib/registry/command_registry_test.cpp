// The command registry against the protocol table the pages are written to: every command, in
// order, with its argument keys and wire types, its result, the kind of its answer and how it
// runs. The table below is the protocol's, written independently of the registry's code.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "src/lib/registry/command_registry.h"

namespace parlen::registry {
namespace {

struct ProtocolRow {
  const char* name;
  const char* runs;
  const char* args;
  const char* result;
  const char* kind;
};

const std::vector<ProtocolRow> kProtocol = {
    {"change_binding", "sync", "id: text; binding: text", "BindingResponse", "outcome"},
    {"reset_binding", "sync", "id: text", "BindingResponse", "outcome"},
    {"change_shortcut_activation_setting", "sync", "activation: ShortcutActivation", "null", "outcome"},
    {"change_hold_threshold_ms_setting", "sync", "ms: u64", "null", "outcome"},
    {"change_audio_feedback_setting", "sync", "enabled: flag", "null", "outcome"},
    {"change_audio_feedback_volume_setting", "sync", "volume: f32", "null", "outcome"},
    {"change_sound_theme_setting", "sync", "theme: text", "null", "outcome"},
    {"change_theme_setting", "sync", "theme: text", "null", "outcome"},
    {"change_start_hidden_setting", "sync", "enabled: flag", "null", "outcome"},
    {"change_autostart_setting", "sync", "enabled: flag", "null", "outcome"},
    {"change_translate_to_english_setting", "sync", "enabled: flag", "null", "outcome"},
    {"change_selected_language_setting", "sync", "language: text", "null", "outcome"},
    {"change_overlay_position_setting", "sync", "position: text", "null", "outcome"},
    {"change_overlay_style_setting", "sync", "style: text", "null", "outcome"},
    {"change_debug_mode_setting", "sync", "enabled: flag", "null", "outcome"},
    {"change_word_correction_threshold_setting", "sync", "threshold: f64", "null", "outcome"},
    {"change_extra_recording_buffer_setting", "sync", "ms: u64", "null", "outcome"},
    {"change_paste_delay_ms_setting", "sync", "ms: u64", "null", "outcome"},
    {"change_paste_delay_after_ms_setting", "sync", "ms: u64", "null", "outcome"},
    {"change_reliable_paste_setting", "sync", "enabled: flag", "null", "outcome"},
    {"change_paste_method_setting", "sync", "method: text", "null", "outcome"},
    {"get_available_typing_tools", "sync", "none", "list of text", "value"},
    {"get_delivery_routes", "sync", "none", "DeliveryRoutes", "value"},
    {"change_typing_tool_setting", "sync", "tool: text", "null", "outcome"},
    {"change_type_newlines_setting", "sync", "enabled: flag", "null", "outcome"},
    {"change_external_script_path_setting", "sync", "path: optional text", "null", "outcome"},
    {"change_clipboard_handling_setting", "sync", "handling: text", "null", "outcome"},
    {"change_auto_submit_setting", "sync", "enabled: flag", "null", "outcome"},
    {"change_auto_submit_key_setting", "sync", "key: text", "null", "outcome"},
    {"change_post_process_enabled_setting", "sync", "enabled: flag", "null", "outcome"},
    {"change_experimental_enabled_setting", "sync", "enabled: flag", "null", "outcome"},
    {"change_post_process_base_url_setting", "sync", "providerId: text; baseUrl: text", "null", "outcome"},
    {"change_post_process_api_key_setting", "sync", "providerId: text; apiKey: text", "null", "outcome"},
    {"get_api_key_storage_notices", "sync", "none", "map of text", "value"},
    {"change_post_process_model_setting", "sync", "providerId: text; model: text", "null", "outcome"},
    {"set_post_process_provider", "sync", "providerId: text", "null", "outcome"},
    {"fetch_post_process_models", "async", "providerId: text", "list of text", "outcome"},
    {"add_post_process_prompt", "sync", "name: text; prompt: text", "LLMPrompt", "outcome"},
    {"update_post_process_prompt", "sync", "id: text; name: text; prompt: text", "null", "outcome"},
    {"delete_post_process_prompt", "sync", "id: text", "null", "outcome"},
    {"set_post_process_selected_prompt", "sync", "id: text", "null", "outcome"},
    {"update_custom_words", "sync", "words: list of text", "null", "outcome"},
    {"suspend_all_bindings", "sync", "none", "null", "outcome"},
    {"resume_all_bindings", "sync", "none", "null", "outcome"},
    {"change_mute_while_recording_setting", "sync", "enabled: flag", "null", "outcome"},
    {"change_append_trailing_space_setting", "sync", "enabled: flag", "null", "outcome"},
    {"change_lazy_stream_close_setting", "sync", "enabled: flag", "null", "outcome"},
    {"change_vad_enabled_setting", "sync", "enabled: flag", "null", "outcome"},
    {"change_vad_backend_setting", "async", "backend: VadBackend", "null", "outcome"},
    {"change_filler_word_removal_enabled_setting", "sync", "enabled: flag", "null", "outcome"},
    {"change_app_language_setting", "sync", "language: text", "null", "outcome"},
    {"change_update_checks_setting", "sync", "enabled: flag", "null", "outcome"},
    {"change_show_whats_new_on_update_setting", "sync", "enabled: flag", "null", "outcome"},
    {"change_whats_new_last_seen_version_setting", "sync", "version: text", "null", "outcome"},
    {"change_keyboard_implementation_setting", "sync", "implementation: text", "ImplementationChangeResult",
     "outcome"},
    {"get_keyboard_implementation", "sync", "none", "text", "value"},
    {"change_show_tray_icon_setting", "sync", "enabled: flag", "null", "outcome"},
    {"change_transcribe_accelerator_setting", "sync", "accelerator: TranscribeAcceleratorSetting", "null",
     "outcome"},
    {"change_ort_accelerator_setting", "sync", "accelerator: OrtAcceleratorSetting", "null", "outcome"},
    {"change_transcribe_gpu_device", "sync", "device: optional text", "null", "outcome"},
    {"get_available_accelerators", "async", "none", "AvailableAccelerators", "value"},
    {"get_shortcut_service_status", "sync", "none", "ShortcutServiceStatus", "value"},
    {"start_quiro_keys_recording", "sync", "bindingId: text", "null", "outcome"},
    {"stop_quiro_keys_recording", "sync", "none", "null", "outcome"},
    {"get_secure_input_status", "sync", "none", "SecureInputStatus", "value"},
    {"get_held_shortcuts", "sync", "none", "list of HeldShortcut", "value"},
    {"run_keyboard_diagnostic", "async", "durationSecs: optional u32", "KeyboardDiagnosticReport", "outcome"},
    {"trigger_update_check", "sync", "none", "null", "outcome"},
    {"show_main_window_command", "sync", "none", "null", "outcome"},
    {"cancel_operation", "sync", "none", "null", "none"},
    {"is_portable", "sync", "none", "flag", "value"},
    {"is_update_checks_locked", "sync", "none", "flag", "value"},
    {"get_app_dir_path", "sync", "none", "text", "outcome"},
    {"get_app_settings", "sync", "none", "AppSettings", "outcome"},
    {"get_default_settings", "sync", "none", "AppSettings", "outcome"},
    {"get_log_dir_path", "sync", "none", "text", "outcome"},
    {"set_log_level", "sync", "level: LogLevel", "null", "outcome"},
    {"open_recordings_folder", "sync", "none", "null", "outcome"},
    {"open_log_dir", "sync", "none", "null", "outcome"},
    {"open_app_data_dir", "sync", "none", "null", "outcome"},
    {"open_models_folder", "sync", "none", "null", "outcome"},
    {"check_apple_intelligence_available", "sync", "none", "flag", "value"},
    {"initialize_input_simulator", "sync", "none", "null", "outcome"},
    {"initialize_shortcuts", "sync", "none", "null", "outcome"},
    {"get_available_models", "async", "none", "list of ModelInfo", "outcome"},
    {"get_model_info", "async", "modelId: text", "ModelInfo or null", "outcome"},
    {"download_model", "async", "modelId: text", "null", "outcome"},
    {"delete_model", "async", "modelId: text", "null", "outcome"},
    {"cancel_download", "async", "modelId: text", "null", "outcome"},
    {"set_active_model", "async", "modelId: text", "null", "outcome"},
    {"skip_onboarding", "sync", "none", "null", "none"},
    {"get_current_model", "async", "none", "text", "outcome"},
    {"get_transcription_model_status", "async", "none", "text or null", "outcome"},
    {"is_model_loading", "async", "none", "flag", "outcome"},
    {"rescan_local_models", "async", "none", "null", "outcome"},
    {"update_microphone_mode", "async", "alwaysOn: flag", "null", "outcome"},
    {"get_microphone_mode", "sync", "none", "flag", "outcome"},
    {"get_windows_microphone_permission_status", "sync", "none", "WindowsMicrophonePermissionStatus",
     "value"},
    {"open_microphone_privacy_settings", "sync", "none", "null", "outcome"},
    {"get_available_microphones", "async", "none", "list of AudioDevice", "outcome"},
    {"set_selected_microphone", "async", "deviceName: text", "null", "outcome"},
    {"get_selected_microphone", "sync", "none", "text", "outcome"},
    {"get_available_output_devices", "async", "none", "list of AudioDevice", "outcome"},
    {"set_selected_output_device", "sync", "deviceName: text", "null", "outcome"},
    {"get_selected_output_device", "sync", "none", "text", "outcome"},
    {"play_test_sound", "async", "soundType: text", "null", "none"},
    {"check_custom_sounds", "sync", "none", "CustomSounds", "value"},
    {"set_clamshell_microphone", "sync", "deviceName: text", "null", "outcome"},
    {"get_clamshell_microphone", "sync", "none", "text", "outcome"},
    {"is_recording", "sync", "none", "flag", "value"},
    {"get_microphone_channels", "async", "deviceName: text", "u16", "outcome"},
    {"set_selected_channel", "async", "channel: optional u16", "null", "outcome"},
    {"set_model_unload_timeout", "sync", "timeout: ModelUnloadTimeout", "null", "none"},
    {"get_model_load_status", "sync", "none", "ModelLoadStatus", "outcome"},
    {"unload_model_manually", "sync", "none", "null", "outcome"},
    {"get_history_entries", "async", "cursor: optional i64; limit: optional usize", "PaginatedHistory",
     "outcome"},
    {"toggle_history_entry_saved", "async", "id: i64", "null", "outcome"},
    {"get_audio_file_path", "async", "fileName: text", "text", "outcome"},
    {"delete_history_entry", "async", "id: i64", "null", "outcome"},
    {"retry_history_entry_transcription", "async", "id: i64", "null", "outcome"},
    {"update_history_limit", "async", "limit: usize", "null", "outcome"},
    {"update_recording_retention_period", "async", "period: text", "null", "outcome"},
    {"read_diagnostic_log", "sync", "none", "text", "outcome"},
    {"is_laptop", "sync", "none", "flag", "outcome"},
    {"is_tray_host_available", "sync", "none", "flag", "outcome"},
    {"get_desktop_session", "sync", "none", "text", "value"},
};

std::string wire(const TypeDescription& type, bool as_argument) {
  using Kind = TypeDescription::Kind;
  switch (type.kind) {
    case Kind::Primitive:
      switch (type.primitive) {
        case Primitive::Bool:
          return "flag";
        case Primitive::Text:
          return "text";
        case Primitive::I32:
          return "i32";
        case Primitive::I64:
          return "i64";
        case Primitive::U16:
          return "u16";
        case Primitive::U32:
          return "u32";
        case Primitive::U64:
          return "u64";
        case Primitive::Usize:
          return "usize";
        case Primitive::F32:
          return "f32";
        case Primitive::F64:
          return "f64";
      }
      return "?";
    case Kind::Optional:
      return as_argument ? "optional " + wire(type.inner.at(0), true)
                         : wire(type.inner.at(0), false) + " or null";
    case Kind::List:
      return "list of " + wire(type.inner.at(0), as_argument);
    case Kind::Map:
      return "map of " + wire(type.inner.at(0), as_argument);
    case Kind::Unit:
      return "null";
    case Kind::Reference:
      return type.name;
  }
  return "?";
}

std::string arguments_text(const CommandDescription& command) {
  if (command.arguments.empty()) return "none";
  std::string text;
  for (const auto& arg : command.arguments)
    text += fmt::format("{}{}: {}", text.empty() ? "" : "; ", arg.key, wire(arg.type, true));
  return text;
}

const char* kind_text(ResultShape shape) {
  switch (shape) {
    case ResultShape::None:
      return "none";
    case ResultShape::Value:
      return "value";
    case ResultShape::Outcome:
      return "outcome";
  }
  return "?";
}

TEST(CommandRegistry, MatchesTheProtocolTableRowByRow) {
  NamedTypeRegistry types;
  const auto commands = build_command_registry(types);
  ASSERT_EQ(commands.size(), kProtocol.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    const auto& command = commands[i];
    const auto& row = kProtocol[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(command.name, row.name);
    EXPECT_EQ(command.asynchronous ? "async" : "sync", std::string(row.runs));
    EXPECT_EQ(arguments_text(command), row.args);
    EXPECT_EQ(wire(command.result, false), row.result);
    EXPECT_EQ(kind_text(command.shape), std::string(row.kind));
  }
}

TEST(CommandRegistry, KeepsSnakeCaseParameterNamesAndSendsCamelCaseKeys) {
  NamedTypeRegistry types;
  std::set<std::string> seen;
  for (const auto& command : build_command_registry(types)) {
    EXPECT_TRUE(seen.insert(command.name).second) << command.name << " registered twice";
    for (const auto& arg : command.arguments) EXPECT_EQ(arg.key, camel_case_key(arg.name));
  }
  EXPECT_EQ(camel_case_key("provider_id"), "providerId");
  EXPECT_EQ(camel_case_key("duration_secs"), "durationSecs");
  EXPECT_EQ(camel_case_key("id"), "id");
}

TEST(CommandRegistry, DefinesEachNamedTypeOnceWithItsDependenciesFirst) {
  NamedTypeRegistry types;
  build_command_registry(types);
  std::vector<std::string> order;
  for (const auto* definition : types.definitions()) order.push_back(definition->name);
  auto position = [&](std::string_view name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), order.size());
  EXPECT_LT(position("GpuDeviceOption"), position("AvailableAccelerators"));
  EXPECT_LT(position("ShortcutBinding"), position("BindingResponse"));
  for (const char* name :
       {"ImplementationChangeResult", "GpuDeviceOption", "AvailableAccelerators", "SecureInputStatus",
        "KeyboardDiagnosticReport", "WindowsMicrophonePermissionStatus", "CustomSounds", "ModelLoadStatus",
        "PaginatedHistory", "AudioDevice", "AppSettings", "ModelInfo", "ModelSource", "EngineType",
        "HistoryEntry", "LogLevel"})
    EXPECT_NE(types.find(name), nullptr) << name;
  EXPECT_EQ(types.find("AppSettings")->fields.size(), 63u);
}

TEST(CommandRegistry, TypedEventsAreNamedAfterTheirPayloadInKebabCase) {
  NamedTypeRegistry types;
  std::vector<std::string> names;
  for (const auto& event : register_typed_events(types)) names.push_back(event.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"history-update-payload", "stream-text-event", "stream-phase-event"}));
  const auto* payload = types.find("HistoryUpdatePayload");
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->tag, "action");
}

TEST(CommandRegistry, AReferenceBackToATypeUnderConstructionDoesNotDefineItTwice) {
  NamedTypeRegistry types;
  int builds = 0;
  std::function<TypeDescription(NamedTypeRegistry&)> describe_node = [&](NamedTypeRegistry& registry) {
    return registry.define("Node", [&](NamedTypeRegistry& inner) {
      ++builds;
      NamedTypeDefinition node;
      node.fields = {{"children", TypeDescription::list(describe_node(inner))}};
      return node;
    });
  };
  describe_node(types);
  describe_node(types);
  EXPECT_EQ(builds, 1);
  ASSERT_NE(types.find("Node"), nullptr);
  EXPECT_EQ(types.find("Node")->fields.at(0).type.inner.at(0), TypeDescription::reference("Node"));
}

}  // namespace
}  // namespace parlen::registry

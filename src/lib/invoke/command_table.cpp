#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "src/lib/invoke/command_table.h"
#include "src/settings/enum_names.h"

namespace parlen {

namespace {

template <SettingsEnum E>
std::vector<std::string_view> variant_names() {
  std::vector<std::string_view> names;
  for (const auto& value : EnumNames<E>::values) names.push_back(value.stored);
  return names;
}

struct CommandRow {
  const char* name;
  CommandRuns runs;
  std::vector<ArgSpec> args;
};

// The protocol between the pages and the native side, in registry order.
std::vector<CommandRow> command_rows() {
  return {
      {"change_binding", CommandRuns::Sync, {{"id", WireType::Text}, {"binding", WireType::Text}}},
      {"reset_binding", CommandRuns::Sync, {{"id", WireType::Text}}},
      {"change_shortcut_activation_setting",
       CommandRuns::Sync,
       {{"activation", WireType::Enum, variant_names<ShortcutActivation>()}}},
      {"change_hold_threshold_ms_setting", CommandRuns::Sync, {{"ms", WireType::U64}}},
      {"change_audio_feedback_setting", CommandRuns::Sync, {{"enabled", WireType::Flag}}},
      {"change_audio_feedback_volume_setting", CommandRuns::Sync, {{"volume", WireType::F32}}},
      {"change_sound_theme_setting", CommandRuns::Sync, {{"theme", WireType::Text}}},
      {"change_theme_setting", CommandRuns::Sync, {{"theme", WireType::Text}}},
      {"change_start_hidden_setting", CommandRuns::Sync, {{"enabled", WireType::Flag}}},
      {"change_autostart_setting", CommandRuns::Sync, {{"enabled", WireType::Flag}}},
      {"change_translate_to_english_setting", CommandRuns::Sync, {{"enabled", WireType::Flag}}},
      {"change_selected_language_setting", CommandRuns::Sync, {{"language", WireType::Text}}},
      {"change_overlay_position_setting", CommandRuns::Sync, {{"position", WireType::Text}}},
      {"change_overlay_style_setting", CommandRuns::Sync, {{"style", WireType::Text}}},
      {"change_debug_mode_setting", CommandRuns::Sync, {{"enabled", WireType::Flag}}},
      {"change_word_correction_threshold_setting", CommandRuns::Sync, {{"threshold", WireType::F64}}},
      {"change_extra_recording_buffer_setting", CommandRuns::Sync, {{"ms", WireType::U64}}},
      {"change_paste_delay_ms_setting", CommandRuns::Sync, {{"ms", WireType::U64}}},
      {"change_paste_delay_after_ms_setting", CommandRuns::Sync, {{"ms", WireType::U64}}},
      {"change_reliable_paste_setting", CommandRuns::Sync, {{"enabled", WireType::Flag}}},
      {"change_paste_method_setting", CommandRuns::Sync, {{"method", WireType::Text}}},
      {"get_available_typing_tools", CommandRuns::Sync, {}},
      {"change_typing_tool_setting", CommandRuns::Sync, {{"tool", WireType::Text}}},
      {"change_external_script_path_setting", CommandRuns::Sync, {{"path", WireType::OptionalText}}},
      {"change_clipboard_handling_setting", CommandRuns::Sync, {{"handling", WireType::Text}}},
      {"change_auto_submit_setting", CommandRuns::Sync, {{"enabled", WireType::Flag}}},
      {"change_auto_submit_key_setting", CommandRuns::Sync, {{"key", WireType::Text}}},
      {"change_post_process_enabled_setting", CommandRuns::Sync, {{"enabled", WireType::Flag}}},
      {"change_experimental_enabled_setting", CommandRuns::Sync, {{"enabled", WireType::Flag}}},
      {"change_post_process_base_url_setting",
       CommandRuns::Sync,
       {{"providerId", WireType::Text}, {"baseUrl", WireType::Text}}},
      {"change_post_process_api_key_setting",
       CommandRuns::Sync,
       {{"providerId", WireType::Text}, {"apiKey", WireType::Text}}},
      {"change_post_process_model_setting",
       CommandRuns::Sync,
       {{"providerId", WireType::Text}, {"model", WireType::Text}}},
      {"set_post_process_provider", CommandRuns::Sync, {{"providerId", WireType::Text}}},
      {"fetch_post_process_models", CommandRuns::Async, {{"providerId", WireType::Text}}},
      {"add_post_process_prompt", CommandRuns::Sync, {{"name", WireType::Text}, {"prompt", WireType::Text}}},
      {"update_post_process_prompt",
       CommandRuns::Sync,
       {{"id", WireType::Text}, {"name", WireType::Text}, {"prompt", WireType::Text}}},
      {"delete_post_process_prompt", CommandRuns::Sync, {{"id", WireType::Text}}},
      {"set_post_process_selected_prompt", CommandRuns::Sync, {{"id", WireType::Text}}},
      {"update_custom_words", CommandRuns::Sync, {{"words", WireType::TextList}}},
      {"suspend_all_bindings", CommandRuns::Sync, {}},
      {"resume_all_bindings", CommandRuns::Sync, {}},
      {"change_mute_while_recording_setting", CommandRuns::Sync, {{"enabled", WireType::Flag}}},
      {"change_append_trailing_space_setting", CommandRuns::Sync, {{"enabled", WireType::Flag}}},
      {"change_lazy_stream_close_setting", CommandRuns::Sync, {{"enabled", WireType::Flag}}},
      {"change_vad_enabled_setting", CommandRuns::Sync, {{"enabled", WireType::Flag}}},
      {"change_vad_backend_setting",
       CommandRuns::Async,
       {{"backend", WireType::Enum, variant_names<VadBackend>()}}},
      {"change_filler_word_removal_enabled_setting", CommandRuns::Sync, {{"enabled", WireType::Flag}}},
      {"change_app_language_setting", CommandRuns::Sync, {{"language", WireType::Text}}},
      {"change_update_checks_setting", CommandRuns::Sync, {{"enabled", WireType::Flag}}},
      {"change_show_whats_new_on_update_setting", CommandRuns::Sync, {{"enabled", WireType::Flag}}},
      {"change_whats_new_last_seen_version_setting", CommandRuns::Sync, {{"version", WireType::Text}}},
      {"change_keyboard_implementation_setting", CommandRuns::Sync, {{"implementation", WireType::Text}}},
      {"get_keyboard_implementation", CommandRuns::Sync, {}},
      {"change_show_tray_icon_setting", CommandRuns::Sync, {{"enabled", WireType::Flag}}},
      {"change_transcribe_accelerator_setting",
       CommandRuns::Sync,
       {{"accelerator", WireType::Enum, variant_names<TranscribeAcceleratorSetting>()}}},
      {"change_ort_accelerator_setting",
       CommandRuns::Sync,
       {{"accelerator", WireType::Enum, variant_names<OrtAcceleratorSetting>()}}},
      {"change_transcribe_gpu_device", CommandRuns::Sync, {{"device", WireType::OptionalText}}},
      {"get_available_accelerators", CommandRuns::Async, {}},
      {"start_quiro_keys_recording", CommandRuns::Sync, {{"bindingId", WireType::Text}}},
      {"stop_quiro_keys_recording", CommandRuns::Sync, {}},
      {"get_secure_input_status", CommandRuns::Sync, {}},
      {"run_keyboard_diagnostic", CommandRuns::Async, {{"durationSecs", WireType::OptionalU32}}},
      {"trigger_update_check", CommandRuns::Sync, {}},
      {"show_main_window_command", CommandRuns::Sync, {}},
      {"cancel_operation", CommandRuns::Sync, {}},
      {"is_portable", CommandRuns::Sync, {}},
      {"is_update_checks_locked", CommandRuns::Sync, {}},
      {"get_app_dir_path", CommandRuns::Sync, {}},
      {"get_app_settings", CommandRuns::Sync, {}},
      {"get_default_settings", CommandRuns::Sync, {}},
      {"get_log_dir_path", CommandRuns::Sync, {}},
      {"set_log_level", CommandRuns::Sync, {{"level", WireType::LogLevel}}},
      {"open_recordings_folder", CommandRuns::Sync, {}},
      {"open_log_dir", CommandRuns::Sync, {}},
      {"open_app_data_dir", CommandRuns::Sync, {}},
      {"check_apple_intelligence_available", CommandRuns::Sync, {}},
      {"initialize_input_simulator", CommandRuns::Sync, {}},
      {"initialize_shortcuts", CommandRuns::Sync, {}},
      {"get_available_models", CommandRuns::Async, {}},
      {"get_model_info", CommandRuns::Async, {{"modelId", WireType::Text}}},
      {"download_model", CommandRuns::Async, {{"modelId", WireType::Text}}},
      {"delete_model", CommandRuns::Async, {{"modelId", WireType::Text}}},
      {"cancel_download", CommandRuns::Async, {{"modelId", WireType::Text}}},
      {"set_active_model", CommandRuns::Async, {{"modelId", WireType::Text}}},
      {"skip_onboarding", CommandRuns::Sync, {}},
      {"get_current_model", CommandRuns::Async, {}},
      {"get_transcription_model_status", CommandRuns::Async, {}},
      {"is_model_loading", CommandRuns::Async, {}},
      {"rescan_local_models", CommandRuns::Async, {}},
      {"update_microphone_mode", CommandRuns::Async, {{"alwaysOn", WireType::Flag}}},
      {"get_microphone_mode", CommandRuns::Sync, {}},
      {"get_windows_microphone_permission_status", CommandRuns::Sync, {}},
      {"open_microphone_privacy_settings", CommandRuns::Sync, {}},
      {"get_available_microphones", CommandRuns::Async, {}},
      {"set_selected_microphone", CommandRuns::Async, {{"deviceName", WireType::Text}}},
      {"get_selected_microphone", CommandRuns::Sync, {}},
      {"get_available_output_devices", CommandRuns::Async, {}},
      {"set_selected_output_device", CommandRuns::Sync, {{"deviceName", WireType::Text}}},
      {"get_selected_output_device", CommandRuns::Sync, {}},
      {"play_test_sound", CommandRuns::Async, {{"soundType", WireType::Text}}},
      {"check_custom_sounds", CommandRuns::Sync, {}},
      {"set_clamshell_microphone", CommandRuns::Sync, {{"deviceName", WireType::Text}}},
      {"get_clamshell_microphone", CommandRuns::Sync, {}},
      {"is_recording", CommandRuns::Sync, {}},
      {"get_microphone_channels", CommandRuns::Async, {{"deviceName", WireType::Text}}},
      {"set_selected_channel", CommandRuns::Async, {{"channel", WireType::OptionalU16}}},
      {"set_model_unload_timeout",
       CommandRuns::Sync,
       {{"timeout", WireType::Enum, variant_names<ModelUnloadTimeout>()}}},
      {"get_model_load_status", CommandRuns::Sync, {}},
      {"unload_model_manually", CommandRuns::Sync, {}},
      {"get_history_entries",
       CommandRuns::Async,
       {{"cursor", WireType::OptionalI64}, {"limit", WireType::OptionalUsize}}},
      {"toggle_history_entry_saved", CommandRuns::Async, {{"id", WireType::I64}}},
      {"get_audio_file_path", CommandRuns::Async, {{"fileName", WireType::Text}}},
      {"delete_history_entry", CommandRuns::Async, {{"id", WireType::I64}}},
      {"retry_history_entry_transcription", CommandRuns::Async, {{"id", WireType::I64}}},
      {"update_history_limit", CommandRuns::Async, {{"limit", WireType::Usize}}},
      {"update_recording_retention_period", CommandRuns::Async, {{"period", WireType::Text}}},
      {"read_diagnostic_log", CommandRuns::Sync, {}},
      {"is_laptop", CommandRuns::Sync, {}},
  };
}

}  // namespace

std::string command_not_available_text(std::string_view command) {
  return fmt::format("Command {} is not available in this build yet", command);
}

void CommandTable::add(CommandSpec spec) {
  if (find(spec.name)) {
    std::fprintf(stderr, "command %s registered twice\n", spec.name.c_str());
    std::abort();
  }
  commands_.push_back(std::move(spec));
}

bool CommandTable::set_handler(std::string_view name, CommandHandler handler) {
  for (auto& command : commands_) {
    if (command.name == name) {
      command.handler = std::move(handler);
      return true;
    }
  }
  return false;
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  for (const auto& command : commands_)
    if (command.name.size() == name.size() && command.name == name) return &command;
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  for (const auto& command : commands_) names.push_back(command.name);
  return names;
}

CommandTable build_command_table() {
  CommandTable table;
  for (auto& row : command_rows()) {
    std::string name = row.name;
    CommandHandler stub = [name](CommandCall&) -> CommandReply {
      return make_error(command_not_available_text(name));
    };
    table.add(CommandSpec{name, row.runs, std::move(row.args), std::move(stub)});
  }
  return table;
}

}  // namespace parlen

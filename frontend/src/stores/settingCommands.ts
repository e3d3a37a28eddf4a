// Which command stores each settings key, and under which argument name.
import { invokeOutcome, type Result } from "../lib/native";
import { toast } from "sonner";

interface SettingCommand {
  command: string;
  arg: string;
  // Turns the page's value into the wire value.
  wire?: (value: unknown) => unknown;
  // An error result counts as a failure (the others keep the optimistic value).
  errorFails?: boolean;
  // The error text is shown to the user.
  toastError?: boolean;
}

const device = (value: unknown) => (value === "Default" || value === null || value === undefined ? "default" : value);

const row = (command: string, arg: string, extra: Partial<SettingCommand> = {}): SettingCommand => ({
  command,
  arg,
  ...extra,
});

export const SETTING_COMMANDS: Record<string, SettingCommand> = {
  always_on_microphone: row("update_microphone_mode", "alwaysOn"),
  audio_feedback: row("change_audio_feedback_setting", "enabled"),
  audio_feedback_volume: row("change_audio_feedback_volume_setting", "volume"),
  sound_theme: row("change_sound_theme_setting", "theme"),
  start_hidden: row("change_start_hidden_setting", "enabled"),
  autostart_enabled: row("change_autostart_setting", "enabled"),
  update_checks_enabled: row("change_update_checks_setting", "enabled"),
  show_whats_new_on_update: row("change_show_whats_new_on_update_setting", "enabled"),
  whats_new_last_seen_version: row("change_whats_new_last_seen_version_setting", "version"),
  shortcut_activation: row("change_shortcut_activation_setting", "activation"),
  hold_threshold_ms: row("change_hold_threshold_ms_setting", "ms"),
  selected_microphone: row("set_selected_microphone", "deviceName", { wire: device }),
  selected_channel: row("set_selected_channel", "channel", { wire: (v) => v ?? null, errorFails: true }),
  clamshell_microphone: row("set_clamshell_microphone", "deviceName", { wire: device }),
  selected_output_device: row("set_selected_output_device", "deviceName", { wire: device }),
  recording_retention_period: row("update_recording_retention_period", "period"),
  translate_to_english: row("change_translate_to_english_setting", "enabled"),
  selected_language: row("change_selected_language_setting", "language"),
  overlay_position: row("change_overlay_position_setting", "position"),
  debug_mode: row("change_debug_mode_setting", "enabled"),
  custom_words: row("update_custom_words", "words"),
  word_correction_threshold: row("change_word_correction_threshold_setting", "threshold"),
  paste_delay_ms: row("change_paste_delay_ms_setting", "ms"),
  paste_delay_after_ms: row("change_paste_delay_after_ms_setting", "ms"),
  reliable_paste: row("change_reliable_paste_setting", "enabled"),
  paste_method: row("change_paste_method_setting", "method"),
  typing_tool: row("change_typing_tool_setting", "tool"),
  type_newlines: row("change_type_newlines_setting", "enabled"),
  external_script_path: row("change_external_script_path_setting", "path"),
  clipboard_handling: row("change_clipboard_handling_setting", "handling"),
  auto_submit: row("change_auto_submit_setting", "enabled"),
  auto_submit_key: row("change_auto_submit_key_setting", "key"),
  history_limit: row("update_history_limit", "limit"),
  post_process_enabled: row("change_post_process_enabled_setting", "enabled"),
  post_process_selected_prompt_id: row("set_post_process_selected_prompt", "id"),
  mute_while_recording: row("change_mute_while_recording_setting", "enabled"),
  append_trailing_space: row("change_append_trailing_space_setting", "enabled"),
  log_level: row("set_log_level", "level"),
  app_language: row("change_app_language_setting", "language"),
  theme: row("change_theme_setting", "theme"),
  experimental_enabled: row("change_experimental_enabled_setting", "enabled"),
  lazy_stream_close: row("change_lazy_stream_close_setting", "enabled"),
  overlay_style: row("change_overlay_style_setting", "style"),
  vad_enabled: row("change_vad_enabled_setting", "enabled"),
  vad_backend: row("change_vad_backend_setting", "backend", { errorFails: true, toastError: true }),
  filler_word_removal_enabled: row("change_filler_word_removal_enabled_setting", "enabled"),
  show_tray_icon: row("change_show_tray_icon_setting", "enabled"),
  transcribe_accelerator: row("change_transcribe_accelerator_setting", "accelerator"),
  ort_accelerator: row("change_ort_accelerator_setting", "accelerator"),
  transcribe_gpu_device: row("change_transcribe_gpu_device", "device"),
  extra_recording_buffer_ms: row("change_extra_recording_buffer_setting", "ms"),
};

export class SettingCommandFailed extends Error {}

// Sends one setting to the native side. Throws when the call fails, or when the key's row
// counts an error result as a failure. Answers false for a key no command stores.
export async function sendSetting(key: string, value: unknown): Promise<boolean> {
  const entry = SETTING_COMMANDS[key];
  if (!entry) return false;
  const wireValue = entry.wire ? entry.wire(value) : value;
  const result: Result<unknown> = await invokeOutcome(entry.command, { [entry.arg]: wireValue });
  if (result.status === "error" && entry.errorFails) {
    if (entry.toastError) toast.error(result.error);
    throw new SettingCommandFailed(result.error);
  }
  return true;
}

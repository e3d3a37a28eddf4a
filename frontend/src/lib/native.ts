// The pages' one door to the native side: commands by name, event subscriptions and the
// shell's own services. Everything else in the pages calls through here, so the command
// wrappers can be swapped for generated ones in this file alone.
import { invoke as bridgeInvoke, listen as bridgeListen } from "../bridge";
import type {
  AppSettings,
  AudioDevice,
  AvailableAccelerators,
  BindingResponse,
  CustomSounds,
  HeldShortcut,
  ImplementationChangeResult,
  KeyboardDiagnosticReport,
  LLMPrompt,
  ModelInfo,
  PaginatedHistory,
  SecureInputStatus,
  ShortcutServiceStatus,
  UpdateInfo,
} from "./types";

export type Result<T> = { status: "ok"; data: T } | { status: "error"; error: string };
export type Unlisten = () => void;

// Calls a command whose answer is a value or nothing; a refusal is thrown.
export function invokeValue<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridgeInvoke<T>(command, args);
}

// Calls a command whose answer is the value or an error text. A failure of the bridge itself
// (an Error of this page) is thrown again; any answer of the native side becomes an error result.
export async function invokeOutcome<T>(command: string, args: Record<string, unknown> = {}): Promise<Result<T>> {
  try {
    return { status: "ok", data: await bridgeInvoke<T>(command, args) };
  } catch (error) {
    if (error instanceof Error) throw error;
    return { status: "error", error: typeof error === "string" ? error : JSON.stringify(error) };
  }
}

// Subscribes to a native event. The returned function may be called at once, even before the
// subscription is established: it then releases the subscription as soon as it exists.
export function listenEvent<T>(event: string, handler: (payload: T) => void): Unlisten {
  let released = false;
  let release: (() => Promise<void>) | null = null;
  bridgeListen<T>(event, ({ payload }) => {
    if (!released) handler(payload);
  })
    .then((unlisten) => {
      release = unlisten;
      if (released) void unlisten().catch(() => {});
    })
    .catch((error) => console.warn(`Failed to listen to ${event}:`, error));
  return () => {
    if (released) return;
    released = true;
    if (release) void release().catch(() => {});
  };
}

export const commands = {
  getAppSettings: () => invokeOutcome<AppSettings>("get_app_settings"),
  getDefaultSettings: () => invokeOutcome<AppSettings>("get_default_settings"),
  isUpdateChecksLocked: () => invokeValue<boolean>("is_update_checks_locked"),
  getAvailableMicrophones: () => invokeOutcome<AudioDevice[]>("get_available_microphones"),
  getAvailableOutputDevices: () => invokeOutcome<AudioDevice[]>("get_available_output_devices"),
  checkCustomSounds: () => invokeValue<CustomSounds>("check_custom_sounds"),
  playTestSound: (soundType: string) => invokeValue<null>("play_test_sound", { soundType }),
  changeBinding: (id: string, binding: string) => invokeOutcome<BindingResponse>("change_binding", { id, binding }),
  resetBinding: (id: string) => invokeOutcome<BindingResponse>("reset_binding", { id }),
  setPostProcessProvider: (providerId: string) => invokeOutcome<null>("set_post_process_provider", { providerId }),
  changePostProcessBaseUrlSetting: (providerId: string, baseUrl: string) =>
    invokeOutcome<null>("change_post_process_base_url_setting", { providerId, baseUrl }),
  changePostProcessApiKeySetting: (providerId: string, apiKey: string) =>
    invokeOutcome<null>("change_post_process_api_key_setting", { providerId, apiKey }),
  changePostProcessModelSetting: (providerId: string, model: string) =>
    invokeOutcome<null>("change_post_process_model_setting", { providerId, model }),
  fetchPostProcessModels: (providerId: string) =>
    invokeOutcome<string[]>("fetch_post_process_models", { providerId }),
  getAvailableModels: () => invokeOutcome<ModelInfo[]>("get_available_models"),
  getCurrentModel: () => invokeOutcome<string>("get_current_model"),
  rescanLocalModels: () => invokeOutcome<null>("rescan_local_models"),
  setActiveModel: (modelId: string) => invokeOutcome<null>("set_active_model", { modelId }),
  downloadModel: (modelId: string) => invokeOutcome<null>("download_model", { modelId }),
  cancelDownload: (modelId: string) => invokeOutcome<null>("cancel_download", { modelId }),
  deleteModel: (modelId: string) => invokeOutcome<null>("delete_model", { modelId }),
  getTranscriptionModelStatus: () => invokeOutcome<string | null>("get_transcription_model_status"),
  isRecording: () => invokeValue<boolean>("is_recording"),
  getHistoryEntries: (cursor: number | null, limit: number | null) =>
    invokeOutcome<PaginatedHistory>("get_history_entries", { cursor, limit }),
  toggleHistoryEntrySaved: (id: number) => invokeOutcome<null>("toggle_history_entry_saved", { id }),
  deleteHistoryEntry: (id: number) => invokeOutcome<null>("delete_history_entry", { id }),
  retryHistoryEntryTranscription: (id: number) => invokeOutcome<null>("retry_history_entry_transcription", { id }),
  getAudioFilePath: (fileName: string) => invokeOutcome<string>("get_audio_file_path", { fileName }),
  openRecordingsFolder: () => invokeOutcome<null>("open_recordings_folder"),
  initializeInputSimulator: () => invokeOutcome<null>("initialize_input_simulator"),
  initializeShortcuts: () => invokeOutcome<null>("initialize_shortcuts"),
  showMainWindowCommand: () => invokeOutcome<null>("show_main_window_command"),
  getSecureInputStatus: () => invokeValue<SecureInputStatus>("get_secure_input_status"),
  getHeldShortcuts: () => invokeValue<HeldShortcut[]>("get_held_shortcuts"),
  getShortcutServiceStatus: () => invokeValue<ShortcutServiceStatus>("get_shortcut_service_status"),
  cancelOperation: () => invokeValue<null>("cancel_operation"),
  suspendAllBindings: () => invokeOutcome<null>("suspend_all_bindings"),
  resumeAllBindings: () => invokeOutcome<null>("resume_all_bindings"),
  startQuiroKeysRecording: (bindingId: string) => invokeOutcome<null>("start_quiro_keys_recording", { bindingId }),
  stopQuiroKeysRecording: () => invokeOutcome<null>("stop_quiro_keys_recording"),
  getMicrophoneChannels: (deviceName: string) => invokeOutcome<number>("get_microphone_channels", { deviceName }),
  isLaptop: () => invokeOutcome<boolean>("is_laptop"),
  isTrayHostAvailable: () => invokeOutcome<boolean>("is_tray_host_available"),
  getDesktopSession: () => invokeValue<string>("get_desktop_session"),
  setModelUnloadTimeout: (timeout: string) => invokeValue<null>("set_model_unload_timeout", { timeout }),
  changeKeyboardImplementationSetting: (implementation: string) =>
    invokeOutcome<ImplementationChangeResult>("change_keyboard_implementation_setting", { implementation }),
  getAvailableAccelerators: () => invokeValue<AvailableAccelerators>("get_available_accelerators"),
  getAvailableTypingTools: () => invokeValue<string[]>("get_available_typing_tools"),
  checkAppleIntelligenceAvailable: () => invokeValue<boolean>("check_apple_intelligence_available"),
  getApiKeyStorageNotices: () => invokeValue<Record<string, string>>("get_api_key_storage_notices"),
  addPostProcessPrompt: (name: string, prompt: string) =>
    invokeOutcome<LLMPrompt>("add_post_process_prompt", { name, prompt }),
  updatePostProcessPrompt: (id: string, name: string, prompt: string) =>
    invokeOutcome<null>("update_post_process_prompt", { id, name, prompt }),
  deletePostProcessPrompt: (id: string) => invokeOutcome<null>("delete_post_process_prompt", { id }),
  skipOnboarding: () => invokeValue<null>("skip_onboarding"),
  runKeyboardDiagnostic: (durationSecs: number) =>
    invokeOutcome<KeyboardDiagnosticReport>("run_keyboard_diagnostic", { durationSecs }),
  getAppDirPath: () => invokeOutcome<string>("get_app_dir_path"),
  getLogDirPath: () => invokeOutcome<string>("get_log_dir_path"),
  openAppDataDir: () => invokeOutcome<null>("open_app_data_dir"),
  openModelsFolder: () => invokeOutcome<null>("open_models_folder"),
  openLogDir: () => invokeOutcome<null>("open_log_dir"),
  isPortable: () => invokeValue<boolean>("is_portable"),
  getWindowsMicrophonePermissionStatus: () =>
    invokeValue<{ supported: boolean; overall_access: string }>("get_windows_microphone_permission_status"),
  openMicrophonePrivacySettings: () => invokeValue<null>("open_microphone_privacy_settings"),
};

// Services of the desktop shell.
export const shell = {
  log: (level: number, message: string) => invokeValue<null>("plugin:log|log", { level, message }),
  appVersion: () => invokeValue<string>("plugin:app|version"),
  osPlatform: () => invokeValue<string>("plugin:os|platform"),
  osLocale: () => invokeValue<string | null>("plugin:os|locale"),
  checkAccessibilityPermission: () => invokeValue<boolean>("plugin:macos-permissions|check_accessibility_permission"),
  requestAccessibilityPermission: () =>
    invokeValue<null>("plugin:macos-permissions|request_accessibility_permission"),
  checkMicrophonePermission: () => invokeValue<boolean>("plugin:macos-permissions|check_microphone_permission"),
  requestMicrophonePermission: () => invokeValue<null>("plugin:macos-permissions|request_microphone_permission"),
  osArch: () => invokeValue<string>("plugin:os|arch"),
  openUrl: (url: string) => invokeValue<null>("plugin:opener|open_url", { url }),
  restart: () => invokeValue<null>("plugin:process|restart"),
  // Answers the update the release manifest offers, or null when the running version is current.
  checkForUpdate: () => invokeValue<UpdateInfo | null>("plugin:updater|check"),
  // Progress messages ({event: "Started" | "Progress" | "Finished", data}) arrive as the event named
  // by `onEvent`, which the caller subscribes to before the call; the call answers once installed.
  downloadAndInstall: (update: UpdateInfo, onEvent: string) =>
    invokeValue<null>("plugin:updater|download_and_install", { rid: update.rid ?? null, onEvent }),
  // A yes/no question in a native dialog; answers whether the user said yes.
  ask: (message: string, options: { title: string; kind: "info" | "warning" | "error" }) =>
    invokeValue<boolean>("plugin:dialog|ask", { message, title: options.title, kind: options.kind }),
  // A file's bytes; the native side reads only inside the folders the page may read.
  readFile: async (path: string) => new Uint8Array(await invokeValue<number[] | ArrayBuffer>("plugin:fs|read_file", { path })),
};

// Shapes of the records that cross the bridge, as the pages read them.

export interface ShortcutBinding {
  id: string;
  name: string;
  description: string;
  default_binding: string;
  current_binding: string;
}

export interface BindingResponse {
  success: boolean;
  binding: ShortcutBinding | null;
  error: string | null;
}

export interface AudioDevice {
  index: string;
  name: string;
  is_default: boolean;
}

export interface CustomSounds {
  start: boolean;
  stop: boolean;
}

export interface SecureInputStatus {
  enabled: boolean;
  sustained: boolean;
  culprit_pid: number | null;
  culprit_name: string | null;
  fallback_active: boolean;
  covered_bindings: string[];
  degraded_bindings: string[];
  uncovered_bindings: string[];
  recorder_blocked: boolean;
}

// A binding whose keys another application already holds.
export interface HeldShortcut {
  binding_id: string;
  shortcut: string;
}

// Records whose shape the native registry alone defines: how system-wide shortcuts reach this
// session (X key grabs, the desktop portal, or none), and when an idle model is unloaded.
export type { DeliveryRoutes, ModelUnloadTimeout, ShortcutServiceStatus } from "@generated/bindings";

export type ModelSource = { Url: { url: string; sha256: string | null } } | { HuggingFace: { repo_id: string; revision: string } } | "Local";

export interface ModelInfo {
  id: string;
  name: string;
  description: string;
  filename: string;
  source: ModelSource;
  size_mb: number;
  is_downloaded: boolean;
  is_downloading: boolean;
  partial_size: number;
  is_directory: boolean;
  engine_type: string;
  accuracy_score: number;
  speed_score: number;
  supports_translation: boolean;
  is_recommended: boolean;
  supported_languages: string[];
  supports_language_selection: boolean;
  is_custom: boolean;
  supports_streaming: boolean;
  supports_language_detection: boolean;
}

export type ThemeValue = "system" | "light" | "dark";

// The settings record; the page reads the fields it knows and carries the rest unchanged.
export interface AppSettings {
  bindings: Partial<Record<string, ShortcutBinding>>;
  theme?: ThemeValue;
  app_language?: string;
  debug_mode?: boolean;
  post_process_enabled?: boolean;
  post_process_provider_id?: string;
  onboarding_completed?: boolean;
  overlay_position?: "top" | "bottom";
  audio_feedback?: boolean;
  always_on_microphone?: boolean;
  selected_microphone?: string | null;
  clamshell_microphone?: string | null;
  selected_output_device?: string | null;
  selected_model?: string;
  selected_channel?: number | null;
  selected_language?: string;
  translate_to_english?: boolean;
  shortcut_activation?: string;
  keyboard_implementation?: string;
  mute_while_recording?: boolean;
  audio_feedback_volume?: number;
  sound_theme?: string;
  custom_words?: string[];
  history_limit?: number;
  post_process_providers?: PostProcessProvider[];
  post_process_api_keys?: Record<string, string | undefined>;
  post_process_models?: Record<string, string | undefined>;
  post_process_prompts?: LLMPrompt[];
  post_process_selected_prompt_id?: string | null;
  update_checks_enabled?: boolean;
  show_whats_new_on_update?: boolean;
  whats_new_last_seen_version?: string;
  [key: string]: unknown;
}

export interface DownloadProgress {
  model_id: string;
  downloaded: number;
  total: number;
  percentage: number;
}

export interface StreamTextEvent {
  committed: string;
  tentative: string;
}

export interface StreamPhaseEvent {
  phase: "listening" | "working";
  kind?: "transcribing" | "polishing";
}

export interface LLMPrompt {
  id: string;
  name: string;
  prompt: string;
}

export interface PostProcessProvider {
  id: string;
  label: string;
  base_url: string;
  allow_base_url_edit: boolean;
  models_endpoint: string | null;
  supports_structured_output: boolean;
}

export interface GpuDeviceOption {
  id: string;
  name: string;
  total_vram_mb: number;
}

export interface AvailableAccelerators {
  transcribe: string[];
  ort: string[];
  gpu_devices: GpuDeviceOption[];
}

export interface ImplementationChangeResult {
  success: boolean;
  reset_bindings: string[];
}

export interface KeyboardDiagnosticReport {
  secure_input_enabled: boolean;
  culprit_pid: number | null;
  culprit_name: string | null;
  key_down: number;
  key_up: number;
  flags_changed: number;
  mouse: number;
  duration_ms: number;
}

export interface QuiroKeysEvent {
  modifiers: string[];
  key: string | null;
  is_key_down: boolean;
  hotkey_string: string;
}

// What the updater service answers when the release manifest offers a newer version.
export interface UpdateInfo {
  rid?: number;
  version: string;
  currentVersion?: string;
  rawJson?: unknown;
}

export interface HistoryEntry {
  id: number;
  file_name: string;
  timestamp: number;
  saved: boolean;
  title: string;
  transcription_text: string;
  post_processed_text: string | null;
  post_process_prompt: string | null;
  post_process_requested: boolean;
}

export interface PaginatedHistory {
  entries: HistoryEntry[];
  has_more: boolean;
}

export type HistoryUpdatePayload =
  | { action: "added" | "updated"; entry: HistoryEntry }
  | { action: "deleted" | "toggled"; id: number };

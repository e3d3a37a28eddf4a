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
  bindings: Record<string, ShortcutBinding>;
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

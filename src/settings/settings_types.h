/*
 * Defines the settings as plain data: byte-sized enums for the choices, small records for list and
 * map entries, and one aggregate whose member initialisers are the defaults of a fresh record. The
 * types carry and compare values; reading, storing and checking them are left to their users.
 * Records compare member by member through a defaulted operator==, so a new member joins the
 * comparison by itself. The constants at the end repeat facts about the aggregate and have to
 * change along with it.
 */
#pragma once
// The settings record and its nested records. Field order is significant: it is the
// member order of the reply form and the element order of the positional stored form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace parlen {

enum class ShortcutActivation : uint8_t { Toggle, PushToTalk, HoldOrToggle };
enum class SoundTheme : uint8_t { Marimba, Pop, Custom };
enum class OverlayPosition : uint8_t { Top, Bottom };
enum class LogLevel : uint8_t { Trace, Debug, Info, Warn, Error };
// The enumerators do not run by length: Sec15 stands last, after Hour1, so comparing two values
// with < does not tell which timeout is longer.
enum class ModelUnloadTimeout : uint8_t { Never, Immediately, Min2, Min5, Min10, Min15, Hour1, Sec15 };
enum class RecordingRetentionPeriod : uint8_t { Never, PreserveLimit, Days3, Weeks2, Months3 };
// Auto: the chord the focused window pastes with (terminals differ), Ctrl+V where it cannot be known.
enum class PasteMethod : uint8_t { CtrlV, Direct, None, ShiftInsert, CtrlShiftV, ExternalScript, Auto };
enum class ClipboardHandling : uint8_t { DontModify, CopyToClipboard };
enum class AutoSubmitKey : uint8_t { Enter, CtrlEnter, CmdEnter };
enum class Theme : uint8_t { System, Light, Dark };
enum class KeyboardImplementation : uint8_t { ShellService, QuiroKeys };
enum class TypingTool : uint8_t { Auto, Wtype, Kwtype, Dotool, Ydotool, Xdotool };
enum class TranscribeAcceleratorSetting : uint8_t { Auto, Cpu, Gpu };
enum class OrtAcceleratorSetting : uint8_t { Auto, Cpu, Cuda, DirectMl, Rocm };
enum class VadBackend : uint8_t { Silero, Builtin };
enum class OverlayStyle : uint8_t { None, Minimal, Live };

// current_binding is the combination noted after a registration with the shell's service;
// default_binding travels beside it, so changing the keys does not lose the default.
struct ShortcutBinding {
  std::string id;
  std::string name;
  std::string description;
  std::string default_binding;
  std::string current_binding;

  bool operator==(const ShortcutBinding&) const = default;
};

struct PostProcessProvider {
  std::string id;
  std::string label;
  std::string base_url;
  bool allow_base_url_edit = false;
  std::optional<std::string> models_endpoint;
  bool supports_structured_output = false;

  bool operator==(const PostProcessProvider&) const = default;
};

struct LLMPrompt {
  std::string id;
  std::string name;
  std::string prompt;

  bool operator==(const LLMPrompt&) const = default;
};

// API keys by provider id. A type of its own so that it is never printed by accident:
// the only text form that hides the keys is debug_secret_map.
class SecretMap : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;
};

struct AppSettings {
  // The literal repeats kCurrentSettingsSchemaVersion, which is declared only after this struct,
  // so a new schema version has to be entered in both places.
  uint32_t settings_schema_version = 2;
  // The map key and ShortcutBinding::id have to agree: suspending unregisters from the own hook by
  // the key, while taking back the cancel binding uses the id in the record. Walks go in key
  // order, so "cancel" comes before "transcribe".
  std::map<std::string, ShortcutBinding> bindings;
  ShortcutActivation shortcut_activation = ShortcutActivation::HoldOrToggle;
  uint64_t hold_threshold_ms = 300;
  bool audio_feedback = false;
  float audio_feedback_volume = 1.0f;
  SoundTheme sound_theme = SoundTheme::Marimba;
  bool start_hidden = false;
  bool autostart_enabled = false;
  bool update_checks_enabled = true;
  bool show_whats_new_on_update = true;
  std::string whats_new_last_seen_version;
  std::string selected_model;
  bool onboarding_completed = false;
  bool always_on_microphone = false;
  std::optional<std::string> selected_microphone;
  // Channel 0 is a value of its own; only an empty optional means that no channel was selected.
  std::optional<uint16_t> selected_channel;
  std::optional<std::string> clamshell_microphone;
  std::optional<std::string> selected_output_device;
  bool translate_to_english = false;
  std::string selected_language = "auto";
  OverlayPosition overlay_position = OverlayPosition::Bottom;
  bool debug_mode = false;
  LogLevel log_level = LogLevel::Debug;
  std::vector<std::string> custom_words;
  ModelUnloadTimeout model_unload_timeout = ModelUnloadTimeout::Min5;
  double word_correction_threshold = 0.18;
  uint64_t history_limit = 5;
  RecordingRetentionPeriod recording_retention_period = RecordingRetentionPeriod::PreserveLimit;
  // The default is the last enumerator, not the zero one: PasteMethod{} would give CtrlV, so a
  // default has to be taken from a default-constructed record.
  PasteMethod paste_method = PasteMethod::Auto;
  ClipboardHandling clipboard_handling = ClipboardHandling::DontModify;
  bool auto_submit = false;
  AutoSubmitKey auto_submit_key = AutoSubmitKey::Enter;
  bool post_process_enabled = false;
  // A default-constructed record names this provider while post_process_providers is still empty,
  // so a lookup by this id has to allow for no match.
  std::string post_process_provider_id = "openai";
  std::vector<PostProcessProvider> post_process_providers;
  SecretMap post_process_api_keys;
  std::map<std::string, std::string> post_process_models;
  std::vector<LLMPrompt> post_process_prompts;
  std::optional<std::string> post_process_selected_prompt_id;
  bool mute_while_recording = false;
  bool append_trailing_space = false;
  std::string app_language;
  Theme theme = Theme::System;
  bool experimental_enabled = false;
  bool lazy_stream_close = false;
  // This is the stored choice, not necessarily the back end at work: a run that fell back uses
  // ShellService and leaves this member unchanged. active_keyboard_implementation gives the one in
  // use.
  KeyboardImplementation keyboard_implementation = KeyboardImplementation::QuiroKeys;
  bool show_tray_icon = true;
  uint64_t paste_delay_ms = 60;
  uint64_t paste_delay_after_ms = 60;
  bool reliable_paste = false;
  TypingTool typing_tool = TypingTool::Auto;
  std::optional<std::string> external_script_path;
  bool filler_word_removal_enabled = true;
  // No value and an empty list are two different states, and operator== tells them apart.
  std::optional<std::vector<std::string>> custom_filler_words;
  TranscribeAcceleratorSetting transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
  OrtAcceleratorSetting ort_accelerator = OrtAcceleratorSetting::Auto;
  std::optional<std::string> transcribe_gpu_device;
  uint64_t extra_recording_buffer_ms = 0;
  bool vad_enabled = true;
  VadBackend vad_backend = VadBackend::Silero;
  OverlayStyle overlay_style = OverlayStyle::Live;
  // Direct typing sends a newline as Return only when this is on: a terminal runs what Return ends.
  bool type_newlines = false;

  // The floating-point members, volume and correction threshold, are compared exactly; a NaN in
  // either would make a record unequal to its own copy.
  bool operator==(const AppSettings&) const = default;
};

inline constexpr uint32_t kCurrentSettingsSchemaVersion = 2;
// Counts the members of AppSettings from settings_schema_version to type_newlines, both included.
// Adding or removing a member means changing this number by hand.
inline constexpr size_t kAppSettingsFieldCount = 63;

}  // namespace parlen

/*
 * Hands a visitor the fields of a settings record one by one: the stored name, a reference to the
 * member and a tag saying how to read it. The members differ in type, so the visitor has to be a
 * generic or overloaded callable, resolved at compile time for each field. A const record yields
 * const references for writing out, a non-const one lets a reader assign in place. The list is
 * kept by hand: a member of AppSettings without a line here is passed over with no compile error.
 */
#pragma once
// One walk over the 63 fields of AppSettings in declaration order, shared by every
// writer and reader so that no form can drift from another. Most fields are encoded by
// their C++ type alone; the two whose reading differs from their type carry a rule.

#include <string_view>
#include <type_traits>

#include "src/settings/settings_types.h"

namespace parlen::settings_fields {

// Reaches the visitor as an ordinary argument, not a template parameter, so it cannot steer an if
// constexpr. A branch on one rule is compiled for every field type and must be valid for each, or
// be guarded by a test on the type.
enum class Rule {
  ByType,
  SizeCount,  // history_limit: an unsigned size count, named as such in errors
  GpuDevice,  // transcribe_gpu_device: numbers read as absent, booleans and containers fail
};

// Calls visit(name, field, rule) for every field of `settings` in declaration order.
// Works on const and non-const records.
template <class Settings, class Visit>
  requires std::is_same_v<std::remove_const_t<Settings>, AppSettings>
void for_each_field(Settings& s, Visit&& visit) {
  // The visitor is called as the same lvalue throughout and never moved from, so state it gathers
  // lasts for the whole walk. Its return value is ignored and nothing ends the walk early; a
  // visitor that has failed must remember that itself and skip the rest.
  constexpr Rule T = Rule::ByType;
  visit(std::string_view("settings_schema_version"), s.settings_schema_version, T);
  visit(std::string_view("bindings"), s.bindings, T);
  visit(std::string_view("shortcut_activation"), s.shortcut_activation, T);
  visit(std::string_view("hold_threshold_ms"), s.hold_threshold_ms, T);
  visit(std::string_view("audio_feedback"), s.audio_feedback, T);
  visit(std::string_view("audio_feedback_volume"), s.audio_feedback_volume, T);
  visit(std::string_view("sound_theme"), s.sound_theme, T);
  visit(std::string_view("start_hidden"), s.start_hidden, T);
  visit(std::string_view("autostart_enabled"), s.autostart_enabled, T);
  visit(std::string_view("update_checks_enabled"), s.update_checks_enabled, T);
  visit(std::string_view("show_whats_new_on_update"), s.show_whats_new_on_update, T);
  visit(std::string_view("whats_new_last_seen_version"), s.whats_new_last_seen_version, T);
  visit(std::string_view("selected_model"), s.selected_model, T);
  visit(std::string_view("onboarding_completed"), s.onboarding_completed, T);
  visit(std::string_view("always_on_microphone"), s.always_on_microphone, T);
  visit(std::string_view("selected_microphone"), s.selected_microphone, T);
  visit(std::string_view("selected_channel"), s.selected_channel, T);
  visit(std::string_view("clamshell_microphone"), s.clamshell_microphone, T);
  visit(std::string_view("selected_output_device"), s.selected_output_device, T);
  visit(std::string_view("translate_to_english"), s.translate_to_english, T);
  visit(std::string_view("selected_language"), s.selected_language, T);
  visit(std::string_view("overlay_position"), s.overlay_position, T);
  visit(std::string_view("debug_mode"), s.debug_mode, T);
  visit(std::string_view("log_level"), s.log_level, T);
  // Counts towards the 16u << 20 = 16777216 bytes that read_document accepts for the whole file;
  // beyond that the file is set aside and the run starts from defaults.
  visit(std::string_view("custom_words"), s.custom_words, T);
  visit(std::string_view("model_unload_timeout"), s.model_unload_timeout, T);
  visit(std::string_view("word_correction_threshold"), s.word_correction_threshold, T);
  // Passing T here would still compile; only the tag tells the visitor to treat this field
  // differently.
  visit(std::string_view("history_limit"), s.history_limit, Rule::SizeCount);
  visit(std::string_view("recording_retention_period"), s.recording_retention_period, T);
  visit(std::string_view("paste_method"), s.paste_method, T);
  visit(std::string_view("clipboard_handling"), s.clipboard_handling, T);
  visit(std::string_view("auto_submit"), s.auto_submit, T);
  visit(std::string_view("auto_submit_key"), s.auto_submit_key, T);
  visit(std::string_view("post_process_enabled"), s.post_process_enabled, T);
  visit(std::string_view("post_process_provider_id"), s.post_process_provider_id, T);
  visit(std::string_view("post_process_providers"), s.post_process_providers, T);
  // The visitor sees the real keys, so one that produces text for a log must hide them.
  // SettingsFile::persist and settle look this member up by the same literal name, so a rename has
  // to be made there too. On load, take_keys fills empty entries by provider id and adds none: an
  // id absent from this map gets no key from the secret store.
  visit(std::string_view("post_process_api_keys"), s.post_process_api_keys, T);
  visit(std::string_view("post_process_models"), s.post_process_models, T);
  visit(std::string_view("post_process_prompts"), s.post_process_prompts, T);
  visit(std::string_view("post_process_selected_prompt_id"), s.post_process_selected_prompt_id, T);
  visit(std::string_view("mute_while_recording"), s.mute_while_recording, T);
  visit(std::string_view("append_trailing_space"), s.append_trailing_space, T);
  visit(std::string_view("app_language"), s.app_language, T);
  visit(std::string_view("theme"), s.theme, T);
  visit(std::string_view("experimental_enabled"), s.experimental_enabled, T);
  visit(std::string_view("lazy_stream_close"), s.lazy_stream_close, T);
  visit(std::string_view("keyboard_implementation"), s.keyboard_implementation, T);
  visit(std::string_view("show_tray_icon"), s.show_tray_icon, T);
  // Nothing ties the text to the member: pairing this name with s.paste_delay_after_ms would
  // compile too, and store one value under the other's name.
  visit(std::string_view("paste_delay_ms"), s.paste_delay_ms, T);
  visit(std::string_view("paste_delay_after_ms"), s.paste_delay_after_ms, T);
  visit(std::string_view("reliable_paste"), s.reliable_paste, T);
  visit(std::string_view("typing_tool"), s.typing_tool, T);
  visit(std::string_view("external_script_path"), s.external_script_path, T);
  visit(std::string_view("filler_word_removal_enabled"), s.filler_word_removal_enabled, T);
  visit(std::string_view("custom_filler_words"), s.custom_filler_words, T);
  visit(std::string_view("transcribe_accelerator"), s.transcribe_accelerator, T);
  visit(std::string_view("ort_accelerator"), s.ort_accelerator, T);
  visit(std::string_view("transcribe_gpu_device"), s.transcribe_gpu_device, Rule::GpuDevice);
  visit(std::string_view("extra_recording_buffer_ms"), s.extra_recording_buffer_ms, T);
  visit(std::string_view("vad_enabled"), s.vad_enabled, T);
  visit(std::string_view("vad_backend"), s.vad_backend, T);
  visit(std::string_view("overlay_style"), s.overlay_style, T);
  // No call marks the end, so closing work belongs after for_each_field returns. A new field goes
  // where AppSettings declares it, not necessarily here.
  visit(std::string_view("type_newlines"), s.type_newlines, T);
}

}  // namespace parlen::settings_fields

/*
 * Builds descriptions of the named types that travel between the handlers and the page. A describe
 * function passes the registry a type name and a callback that builds the definition, and returns
 * a T that can be used as a field type in other descriptions. Composite types obtain their parts
 * through the registry handed to the callback, so control nests: describing AppSettings defines
 * its enumerations and records along the way. Plain records go through one helper and settings
 * enumerations through another, while aliases and enumerations with data fill a definition by
 * hand.
 */
#include "src/lib/registry/exported_types.h"

#include "src/settings/enum_names.h"

namespace parlen::registry {

namespace {

using T = TypeDescription;
using Body = NamedTypeDefinition::Body;

// Named shorthands for the primitives that recur in the field lists. U16, U32, F64 and Usize
// appear once each, in AppSettings, and are spelled out there.
const T kBool = T::of(Primitive::Bool);
const T kText = T::of(Primitive::Text);
const T kI64 = T::of(Primitive::I64);
const T kU64 = T::of(Primitive::U64);
const T kF32 = T::of(Primitive::F32);

// Builds a record definition with its fields in the order given. It leaves variants, tag and
// aliased at their defaults, so it suits plain records and not enumerations or aliases.
NamedTypeDefinition record(std::string_view declared_in, std::vector<FieldDescription> fields,
                           std::string_view docs = {}) {
  NamedTypeDefinition definition;
  // A caller that gives no docs passes an empty view, which becomes an empty string here.
  definition.docs = std::string(docs);
  definition.declared_in = std::string(declared_in);
  definition.body = Body::Record;
  // The list was taken by value, so moving it avoids a second copy of a long list such as that of
  // AppSettings.
  definition.fields = std::move(fields);
  return definition;
}

// Describes a settings enumeration from its EnumNames table: the variants are the stored texts, in
// table order. A value added to that table therefore shows up in the exported type with no edit
// here, and a changed stored text changes the exported one.
template <SettingsEnum E>
T settings_enum(NamedTypeRegistry& types, std::string_view name, std::string_view docs = {}) {
  // The callback captures name and docs by reference, so it has to run before this function
  // returns; keeping it for later would leave those references dangling.
  return types.define(name, [&](NamedTypeRegistry&) {
    std::vector<std::string_view> names;
    for (const auto& value : EnumNames<E>::values) names.push_back(value.stored);
    return unit_enumeration(name, "src/settings", names, docs);
  });
}

}  // namespace

// Described both on its own and from within BindingResponse and AppSettings, so one registry may
// be asked for this name more than once. Carrying the default beside the current binding lets a
// reader tell whether a shortcut was changed.
T describe_shortcut_binding(NamedTypeRegistry& types) {
  return types.define("ShortcutBinding", [](NamedTypeRegistry&) {
    return record("src/settings", {{"id", kText},
                                   {"name", kText},
                                   {"description", kText},
                                   {"default_binding", kText},
                                   {"current_binding", kText}});
  });
}

// Binding and error are optional independently of success; the description does not tie them
// together, so a reader checks success first and then the part it needs.
T describe_binding_response(NamedTypeRegistry& types) {
  return types.define("BindingResponse", [](NamedTypeRegistry& inner) {
    T binding = describe_shortcut_binding(inner);
    return record("src/shortcut",
                  {{"success", kBool}, {"binding", T::optional(binding)}, {"error", T::optional(kText)}});
  });
}

T describe_shortcut_activation(NamedTypeRegistry& types) {
  return settings_enum<ShortcutActivation>(types, "ShortcutActivation",
                                           "How the transcribe shortcut's key events drive a recording.");
}

T describe_llm_prompt(NamedTypeRegistry& types) {
  return types.define("LLMPrompt", [](NamedTypeRegistry&) {
    return record("src/settings", {{"id", kText}, {"name", kText}, {"prompt", kText}});
  });
}

// The docs text relies on order: "the first" means the first entry of the EnumNames table, so
// reordering that table would make the sentence wrong.
T describe_vad_backend(NamedTypeRegistry& types) {
  return settings_enum<VadBackend>(types, "VadBackend",
                                   "Voice-activity detector; the first is the stable default.");
}

T describe_transcribe_accelerator_setting(NamedTypeRegistry& types) {
  return settings_enum<TranscribeAcceleratorSetting>(types, "TranscribeAcceleratorSetting");
}

// The exported name is the string given here, OrtAcceleratorSetting, which differs from the
// wording of the function's own name.
T describe_onnx_runtime_accelerator_setting(NamedTypeRegistry& types) {
  return settings_enum<OrtAcceleratorSetting>(types, "OrtAcceleratorSetting");
}

T describe_log_level(NamedTypeRegistry& types) {
  return settings_enum<LogLevel>(types, "LogLevel");
}

T describe_model_unload_timeout(NamedTypeRegistry& types) {
  return settings_enum<ModelUnloadTimeout>(types, "ModelUnloadTimeout");
}

// These values are written out here instead of being read from an EnumNames table, so a change to
// them has to be made in this list by hand.
T describe_permission_access(NamedTypeRegistry& types) {
  return types.define("PermissionAccess", [](NamedTypeRegistry&) {
    return unit_enumeration("PermissionAccess", "src/commands/audio", {"allowed", "denied", "unknown"});
  });
}

// The index is described as text, not as a number, so a reader must not do arithmetic on it
// without converting it.
T describe_audio_device(NamedTypeRegistry& types) {
  return types.define("AudioDevice", [](NamedTypeRegistry&) {
    return record("src/commands/audio", {{"index", kText}, {"name", kText}, {"is_default", kBool}});
  });
}

// The requested flag is separate from the optional text, so an entry with post_process_requested
// true and no post_processed_text can be told apart from one for which processing was never asked.
T describe_history_entry(NamedTypeRegistry& types) {
  return types.define("HistoryEntry", [](NamedTypeRegistry&) {
    return record("src/managers/history", {{"id", kI64},
                                           {"file_name", kText},
                                           {"timestamp", kI64},
                                           {"saved", kBool},
                                           {"title", kText},
                                           {"transcription_text", kText},
                                           {"post_processed_text", T::optional(kText)},
                                           {"post_process_prompt", T::optional(kText)},
                                           {"post_process_requested", kBool}});
  });
}

T describe_model_info(NamedTypeRegistry& types) {
  return types.define("ModelInfo", [](NamedTypeRegistry& inner) {
    // An enumeration whose variants carry data, so it cannot use unit_enumeration. Local has an
    // empty field list, and tag stays at its default, unlike in HistoryUpdatePayload.
    T source = inner.define("ModelSource", [](NamedTypeRegistry&) {
      NamedTypeDefinition definition;
      definition.declared_in = "src/managers/model";
      definition.docs = "Where a model comes from and how it is obtained.";
      definition.body = Body::Enumeration;
      definition.variants = {
          {"Url", {{"url", kText}, {"sha256", T::optional(kText)}}},
          {"HuggingFace", {{"repo_id", kText}, {"revision", kText}}},
          {"Local", {}},
      };
      return definition;
    });
    T engine = inner.define("EngineType", [](NamedTypeRegistry&) {
      return unit_enumeration("EngineType", "src/managers/model",
                              {"SpeechLibrary", "Parakeet", "Moonshine", "MoonshineStreaming", "SenseVoice",
                               "GigaAM", "Canary", "Cohere"});
    });
    // Source and engine must already be described at this point, because the record uses their T
    // values as field types.
    return record("src/managers/model", {{"id", kText},
                                         {"name", kText},
                                         {"description", kText},
                                         {"filename", kText},
                                         {"source", source},
                                         {"size_mb", kU64},
                                         {"is_downloaded", kBool},
                                         {"is_downloading", kBool},
                                         {"partial_size", kU64},
                                         {"is_directory", kBool},
                                         {"engine_type", engine},
                                         {"accuracy_score", kF32},
                                         {"speed_score", kF32},
                                         {"supports_translation", kBool},
                                         {"is_recommended", kBool},
                                         {"supported_languages", T::list(kText)},
                                         {"supports_language_selection", kBool},
                                         {"is_custom", kBool},
                                         {"supports_streaming", kBool},
                                         {"supports_language_detection", kBool}});
  });
}

// The callback calls define again while AppSettings itself is still being defined, for example for
// LogLevel, so the registry has to tolerate nested calls.
T describe_app_settings(NamedTypeRegistry& types) {
  return types.define("AppSettings", [](NamedTypeRegistry& inner) {
    T binding = describe_shortcut_binding(inner);
    T provider = inner.define("PostProcessProvider", [](NamedTypeRegistry&) {
      return record("src/settings", {{"id", kText},
                                     {"label", kText},
                                     {"base_url", kText},
                                     {"allow_base_url_edit", kBool},
                                     {"models_endpoint", T::optional(kText)},
                                     {"supports_structured_output", kBool}});
    });
    // Has the same shape as post_process_models, a map of text, but goes under a name of its own
    // so that the field holding keys refers to SecretMap.
    T secrets = inner.define("SecretMap", [](NamedTypeRegistry&) {
      NamedTypeDefinition definition;
      definition.declared_in = "src/settings";
      definition.docs = "Access key per provider id.";
      definition.body = Body::Alias;
      definition.aliased = T::map(kText);
      return definition;
    });
    T prompt = describe_llm_prompt(inner);
    T optional_text = T::optional(kText);
    // Braced initialisers are evaluated left to right, so moving a field that describes its type
    // in place also moves the moment that type is defined. An optional list, as in
    // custom_filler_words, keeps "not set" apart from an empty list.
    std::vector<FieldDescription> fields = {
        {"settings_schema_version", T::of(Primitive::U32)},
        {"bindings", T::map(binding)},
        {"shortcut_activation", describe_shortcut_activation(inner)},
        {"hold_threshold_ms", kU64},
        {"audio_feedback", kBool},
        {"audio_feedback_volume", kF32},
        {"sound_theme", settings_enum<SoundTheme>(inner, "SoundTheme")},
        {"start_hidden", kBool},
        {"autostart_enabled", kBool},
        {"update_checks_enabled", kBool},
        {"show_whats_new_on_update", kBool},
        {"whats_new_last_seen_version", kText},
        {"selected_model", kText},
        {"onboarding_completed", kBool},
        {"always_on_microphone", kBool},
        {"selected_microphone", optional_text},
        {"selected_channel", T::optional(T::of(Primitive::U16))},
        {"clamshell_microphone", optional_text},
        {"selected_output_device", optional_text},
        {"translate_to_english", kBool},
        {"selected_language", kText},
        {"overlay_position", settings_enum<OverlayPosition>(inner, "OverlayPosition")},
        {"debug_mode", kBool},
        {"log_level", describe_log_level(inner)},
        {"custom_words", T::list(kText)},
        {"model_unload_timeout", describe_model_unload_timeout(inner)},
        {"word_correction_threshold", T::of(Primitive::F64)},
        {"history_limit", T::of(Primitive::Usize)},
        {"recording_retention_period",
         settings_enum<RecordingRetentionPeriod>(inner, "RecordingRetentionPeriod")},
        {"paste_method", settings_enum<PasteMethod>(inner, "PasteMethod")},
        {"clipboard_handling", settings_enum<ClipboardHandling>(inner, "ClipboardHandling")},
        {"auto_submit", kBool},
        {"auto_submit_key", settings_enum<AutoSubmitKey>(inner, "AutoSubmitKey")},
        {"post_process_enabled", kBool},
        {"post_process_provider_id", kText},
        {"post_process_providers", T::list(provider)},
        {"post_process_api_keys", secrets},
        {"post_process_models", T::map(kText)},
        {"post_process_prompts", T::list(prompt)},
        {"post_process_selected_prompt_id", optional_text},
        {"mute_while_recording", kBool},
        {"append_trailing_space", kBool},
        {"app_language", kText},
        {"theme", settings_enum<Theme>(inner, "Theme")},
        {"experimental_enabled", kBool},
        {"lazy_stream_close", kBool},
        {"keyboard_implementation", settings_enum<KeyboardImplementation>(inner, "KeyboardImplementation")},
        {"show_tray_icon", kBool},
        {"paste_delay_ms", kU64},
        {"paste_delay_after_ms", kU64},
        {"reliable_paste", kBool},
        {"typing_tool", settings_enum<TypingTool>(inner, "TypingTool")},
        {"external_script_path", optional_text},
        {"filler_word_removal_enabled", kBool},
        {"custom_filler_words", T::optional(T::list(kText))},
        {"transcribe_accelerator", describe_transcribe_accelerator_setting(inner)},
        {"ort_accelerator", describe_onnx_runtime_accelerator_setting(inner)},
        {"transcribe_gpu_device", optional_text},
        {"extra_recording_buffer_ms", kU64},
        {"vad_enabled", kBool},
        {"vad_backend", describe_vad_backend(inner)},
        {"overlay_style", settings_enum<OverlayStyle>(inner, "OverlayStyle")},
        {"type_newlines", kBool},
    };
    // The fallback for missing fields is stated in words alone: no field above sets may_be_absent.
    return record(
        "src/settings", std::move(fields),
        "Every field missing from a stored settings object falls back to its default value, so a "
        "partial store never fails the whole load; defaults given for single fields take precedence.");
  });
}

// Added and updated carry the whole entry, while deleted and toggled carry just its id. A receiver
// of toggled therefore learns which entry changed but not its new state.
T describe_history_update_payload(NamedTypeRegistry& types) {
  return types.define("HistoryUpdatePayload", [](NamedTypeRegistry& inner) {
    T entry = describe_history_entry(inner);
    NamedTypeDefinition definition;
    definition.declared_in = "src/managers/history";
    definition.body = Body::Enumeration;
    // The tag is needed because the fields cannot tell the variants apart: added and updated have
    // identical ones, and so do deleted and toggled.
    definition.tag = "action";
    definition.variants = {
        {"added", {{"entry", entry}}},
        {"updated", {{"entry", entry}}},
        {"deleted", {{"id", kI64}}},
        {"toggled", {{"id", kI64}}},
    };
    return definition;
  });
}

// The third item in a field's braces documents that field alone; the record itself is given no
// docs.
T describe_stream_text_event(NamedTypeRegistry& types) {
  return types.define("StreamTextEvent", [](NamedTypeRegistry&) {
    return record("src/managers/transcription",
                  {{"committed", kText, "The append-only prefix that no longer changes."},
                   {"tentative", kText, "The volatile rest that the model may still rewrite."}});
  });
}

T describe_stream_phase_event(NamedTypeRegistry& types) {
  return types.define("StreamPhaseEvent", [](NamedTypeRegistry& inner) {
    T phase = inner.define("StreamPhase", [](NamedTypeRegistry&) {
      return unit_enumeration("StreamPhase", "src/managers/transcription", {"listening", "working"});
    });
    T kind = inner.define("StreamWorkKind", [](NamedTypeRegistry&) {
      return unit_enumeration("StreamWorkKind", "src/managers/transcription", {"transcribing", "polishing"});
    });
    // The type is StreamWorkKind itself, not an optional of it; absence is expressed by the flag
    // set next.
    FieldDescription kind_field{"kind", kind, "Present only while working."};
    kind_field.may_be_absent = true;
    // The flag has to be set before this line, since kind_field is moved from here.
    return record("src/managers/transcription", {{"phase", phase}, std::move(kind_field)});
  });
}

}  // namespace parlen::registry

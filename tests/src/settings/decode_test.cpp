/*
 * Pins how settings are read from JSON: which value forms each kind of field takes, what a missing
 * member becomes, and the exact text of each error. Most tests parse a literal, pass it to
 * settings_from_json_value and compare the resulting record or error. The round-trip tests first
 * write a record with settings_to_json_value or serialize_app_settings, so a change to a writer
 * can fail here too. The last test calls the enum name lookups directly.
 */
#include <gtest/gtest.h>

#include "src/settings/decode.h"
#include "src/settings/defaults.h"
#include "src/settings/json_form.h"

namespace parlen {
namespace {

using nlohmann::json;

// Returns an empty record when decoding fails, so the caller's comparison still runs. The failure
// itself is recorded here with the input text, since EXPECT does not stop the test.
AppSettings decode_ok(const char* text) {
  auto result = settings_from_json_value(json::parse(text));
  EXPECT_TRUE(result) << text << ": " << (result ? "" : result.error());
  return result ? result.value() : AppSettings{};
}

// A missing member takes its default value, with one exception: missing bindings become an empty
// map, not the default shortcuts. That is why the expected record has its bindings cleared.
TEST(SettingsDecode, EmptyObjectGivesDefaultsWithoutBindings) {
  AppSettings expected = build_default_settings();
  expected.bindings.clear();
  EXPECT_EQ(decode_ok("{}"), expected);
  // Keys are compared byte for byte: neither names a field.
  EXPECT_EQ(decode_ok(R"({"push_to_talk":true,"Theme":"dark"})"), expected);
}

// The stored form contains the bindings, so here the whole record must come back, unlike with an
// empty object. The second half repeats this with optionals that hold a value and a float that has
// no exact binary form.
TEST(SettingsDecode, DefaultRecordRoundTrips) {
  const AppSettings defaults = build_default_settings();
  EXPECT_EQ(decode_ok(settings_to_json_value(defaults).dump().c_str()), defaults);
  AppSettings changed = defaults;
  changed.selected_channel = 3;
  changed.custom_filler_words = std::vector<std::string>{"um"};
  changed.audio_feedback_volume = 0.3f;
  changed.transcribe_gpu_device = "Metal";
  changed.log_level = LogLevel::Error;
  EXPECT_EQ(decode_ok(settings_to_json_value(changed).dump().c_str()), changed);
}

// One rejected JSON text and the complete error it must give.
struct ErrorCase {
  const char* input;
  const char* error;
};

// Errors name the kind of value found and the kind expected, not the field. The number 3e2 is
// refused for an integer field although it is whole, because the parser yields a floating point
// value for it, shown as 300.0. Integers that do not fit are reported as an invalid value, as with
// 70000 for u16, and a wrong kind as an invalid type.
TEST(SettingsDecode, ErrorTexts) {
  const ErrorCase cases[] = {
      {R"({"hold_threshold_ms":300.0})", "invalid type: floating point `300.0`, expected u64"},
      {R"({"hold_threshold_ms":3e2})", "invalid type: floating point `300.0`, expected u64"},
      {R"({"hold_threshold_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"hold_threshold_ms":null})", "invalid type: null, expected u64"},
      {R"({"selected_channel":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"settings_schema_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"history_limit":"5"})", "invalid type: string \"5\", expected usize"},
      {R"({"audio_feedback_volume":"1"})", "invalid type: string \"1\", expected f32"},
      {R"({"word_correction_threshold":true})", "invalid type: boolean `true`, expected f64"},
      {R"({"selected_model":null})", "invalid type: null, expected a string"},
      {R"({"custom_words":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"custom_words":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"log_level":0})", "invalid value: integer `0`, expected 1-5"},
      {R"({"log_level":6})", "invalid value: integer `6`, expected 1-5"},
      {R"({"log_level":{"info":null}})",
       "invalid type: map, expected a string or integer representing log level"},
      {R"({"log_level":-1})",
       "invalid type: integer `-1`, expected a string or integer representing log level"},
      {R"({"log_level":"verbose"})",
       "unknown variant `verbose`, expected one of `trace`, `debug`, `info`, `warn`, `error`"},
      {R"({"log_level":" info"})",
       "unknown variant ` info`, expected one of `trace`, `debug`, `info`, `warn`, `error`"},
      {R"({"overlay_position":"Top"})", "unknown variant `Top`, expected one of `top`, `bottom`, `none`"},
      {R"({"transcribe_accelerator":"cuda"})",
       "unknown variant `cuda`, expected one of `auto`, `cpu`, `gpu`"},
      {R"({"keyboard_implementation":"x"})", "unknown variant `x`, expected `shell_service` or `quiro_keys`"},
      {R"({"ort_accelerator":{"cuda":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"ort_accelerator":{"gpu":1}})",
       "unknown variant `gpu`, expected one of `auto`, `cpu`, `cuda`, `directml`, `rocm`"},
      {R"({"ort_accelerator":{}})", "invalid value: map, expected map with a single key"},
      {R"({"ort_accelerator":{"cpu":null,"auto":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"ort_accelerator":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"transcribe_gpu_device":true})", "transcribe GPU device must be a string, integer, or null"},
      {R"({"transcribe_gpu_device":[]})", "transcribe GPU device must be a string, integer, or null"},
      // Text in place of the key map may be a key: it is not repeated in the error.
      {R"({"post_process_api_keys":"sk-123"})", "invalid type: string \"[REDACTED]\", expected a map"},
      {R"({"post_process_models":"m"})", "invalid type: string \"m\", expected a map"},
      // The first failing member in key order decides.
      {R"({"vad_enabled":3,"audio_feedback":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"audio_feedback":1})", "invalid type: integer `1`, expected a boolean"},
      {R"("x")", "invalid type: string \"x\", expected struct AppSettings"},
      {R"(5.5)", "invalid type: floating point `5.5`, expected struct AppSettings"},
      {R"(null)", "invalid type: null, expected struct AppSettings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The parsed object keeps its members sorted by key, not in the order written. So with
    // vad_enabled written first and audio_feedback second, both wrong, the error is about
    // audio_feedback.
    auto result = settings_from_json_value(json::parse(c.input));
    // Stops at the first input that is wrongly accepted, because there is then no error to
    // compare.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(SettingsDecode, AcceptedValueForms) {
  // The largest u32 is accepted; one more, 4294967296, is among the rejected inputs above.
  EXPECT_EQ(decode_ok(R"({"settings_schema_version":4294967295})").settings_schema_version, 4294967295u);
  EXPECT_FALSE(decode_ok(R"({"selected_channel":null})").selected_channel);
  // The largest value a u16 can hold.
  EXPECT_EQ(decode_ok(R"({"selected_channel":65535})").selected_channel, 65535);
  // A float field takes a JSON integer as well, while an integer field takes no floating point
  // number.
  EXPECT_EQ(decode_ok(R"({"audio_feedback_volume":1})").audio_feedback_volume, 1.0f);
  EXPECT_EQ(decode_ok(R"({"audio_feedback_volume":7})").audio_feedback_volume, 7.0f);  // no range check
  // This is 0.3f widened to double, the form in which the settings are stored; narrowing it must
  // give the same float back.
  EXPECT_EQ(decode_ok(R"({"audio_feedback_volume":0.30000001192092896})").audio_feedback_volume, 0.3f);
  EXPECT_EQ(decode_ok(R"({"word_correction_threshold":-2})").word_correction_threshold, -2.0);
  EXPECT_FALSE(decode_ok(R"({"selected_microphone":null})").selected_microphone);
  // An empty string stays a value and is distinct from null, which means no microphone is
  // selected. The same holds for an empty filler word list and for an empty GPU device name.
  EXPECT_EQ(decode_ok(R"({"selected_microphone":""})").selected_microphone, "");
  EXPECT_FALSE(decode_ok(R"({"custom_filler_words":null})").custom_filler_words);
  EXPECT_EQ(decode_ok(R"({"custom_filler_words":[]})").custom_filler_words, std::vector<std::string>{});
  // Log levels are matched without regard to letter case, whereas the other enum texts must match
  // exactly: "Top" is refused as an overlay position.
  EXPECT_EQ(decode_ok(R"({"log_level":"WARN"})").log_level, LogLevel::Warn);
  EXPECT_EQ(decode_ok(R"({"log_level":"Info"})").log_level, LogLevel::Info);
  // Numbers run from 1 for trace to 5 for error, so a higher number means fewer messages.
  EXPECT_EQ(decode_ok(R"({"log_level":1})").log_level, LogLevel::Trace);
  EXPECT_EQ(decode_ok(R"({"log_level":2})").log_level, LogLevel::Debug);
  EXPECT_EQ(decode_ok(R"({"log_level":5})").log_level, LogLevel::Error);
  // The text "none" is a known overlay position but reads as Bottom, so writing the record back
  // does not reproduce it.
  EXPECT_EQ(decode_ok(R"({"overlay_position":"none"})").overlay_position, OverlayPosition::Bottom);
  EXPECT_EQ(decode_ok(R"({"ort_accelerator":"cuda"})").ort_accelerator, OrtAcceleratorSetting::Cuda);
  // An enum value may also be written as an object with one member whose value is null; this means
  // the same as the plain string.
  EXPECT_EQ(decode_ok(R"({"ort_accelerator":{"cuda":null}})").ort_accelerator, OrtAcceleratorSetting::Cuda);
  EXPECT_EQ(decode_ok(R"({"transcribe_accelerator":{"cpu":null}})").transcribe_accelerator,
            TranscribeAcceleratorSetting::Cpu);
  EXPECT_EQ(decode_ok(R"({"keyboard_implementation":"quiro_keys"})").keyboard_implementation,
            KeyboardImplementation::QuiroKeys);
  // A number is accepted as a GPU device but dropped, leaving none selected. The string "0" is
  // kept, so the two forms must not be merged.
  EXPECT_FALSE(decode_ok(R"({"transcribe_gpu_device":1})").transcribe_gpu_device);
  EXPECT_FALSE(decode_ok(R"({"transcribe_gpu_device":0.5})").transcribe_gpu_device);
  EXPECT_EQ(decode_ok(R"({"transcribe_gpu_device":"0"})").transcribe_gpu_device, "0");
  EXPECT_EQ(decode_ok(R"({"transcribe_gpu_device":""})").transcribe_gpu_device, "");
}

// The stored texts are fixed names, not derived by one rule from the C++ names: ExternalScript
// becomes external_script, but DirectMl becomes directml. Renaming an enumerator must leave these
// texts alone, or files already stored would no longer read back.
TEST(SettingsDecode, EveryEnumValueReadsBackFromItsStoredText) {
  AppSettings settings = build_default_settings();
  settings.paste_method = PasteMethod::ExternalScript;
  settings.model_unload_timeout = ModelUnloadTimeout::Sec15;
  settings.recording_retention_period = RecordingRetentionPeriod::Months3;
  settings.typing_tool = TypingTool::Xdotool;
  settings.ort_accelerator = OrtAcceleratorSetting::DirectMl;
  settings.vad_backend = VadBackend::Builtin;
  settings.overlay_style = OverlayStyle::Minimal;
  settings.keyboard_implementation = KeyboardImplementation::ShellService;
  const json stored = settings_to_json_value(settings);
  EXPECT_EQ(stored["paste_method"], "external_script");
  EXPECT_EQ(stored["model_unload_timeout"], "sec15");
  EXPECT_EQ(stored["ort_accelerator"], "directml");
  EXPECT_EQ(stored["keyboard_implementation"], "shell_service");
  EXPECT_EQ(decode_ok(stored.dump().c_str()), settings);
}

TEST(SettingsDecode, PositionalForm) {
  AppSettings settings = build_default_settings();
  settings.hold_threshold_ms = 123;
  settings.overlay_style = OverlayStyle::None;
  // The reply lists the members in declaration order: its values are the positional form.
  json positional = json::array();
  // A plain json object would sort the members by key and lose the declaration order, so the reply
  // is parsed as ordered_json.
  const auto in_order = nlohmann::ordered_json::parse(serialize_app_settings(settings));
  // The two JSON types differ, so each value is carried over as text.
  for (const auto& [key, value] : in_order.items()) positional.push_back(json::parse(value.dump()));
  // Adding or removing a settings member changes this count, and with it the length in the error
  // text below.
  ASSERT_EQ(positional.size(), 63u);
  EXPECT_EQ(decode_ok(positional.dump().c_str()), settings);

  // A short array fills the leading members and leaves the rest at their defaults. The fourth
  // element is hold_threshold_ms, so 123 survives, while overlay_style lies beyond the cut and
  // returns to its default.
  json shorter(positional.begin(), positional.begin() + 4);
  AppSettings expected = build_default_settings();
  expected.bindings = settings.bindings;
  expected.hold_threshold_ms = 123;
  EXPECT_EQ(decode_ok(shorter.dump().c_str()), expected);

  // One element more than there are members makes the array invalid as a whole; the extra value is
  // not ignored.
  positional.push_back(1);
  auto too_long = settings_from_json_value(positional);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "invalid length 64, expected fewer elements in array");

  // Elements are checked against the member at their position: the first three fit, and the fourth
  // must be an unsigned integer.
  auto wrong_kind = settings_from_json_value(json::parse(R"([2, {}, "toggle", "x"])"));
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error(), "invalid type: string \"x\", expected u64");
}

// These lookups share the decoder's names and error texts. The list of choices is worded by its
// length: one name stands alone, two are joined by "or", and longer lists begin with "one of".
TEST(EnumArguments, NameLookups) {
  EXPECT_EQ(parse_model_unload_timeout("hour1").value(), ModelUnloadTimeout::Hour1);
  EXPECT_EQ(parse_onnx_accelerator_setting("rocm").value(), OrtAcceleratorSetting::Rocm);
  EXPECT_EQ(parse_log_level("ERROR").value(), LogLevel::Error);
  EXPECT_EQ(parse_enum_name<VadBackend>("builtin").value(), VadBackend::Builtin);
  auto unknown = parse_enum_name<VadBackend>("Silero");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown variant `Silero`, expected `silero` or `builtin`");
  EXPECT_EQ(deserialize_enum_value<ShortcutActivation>(json("push_to_talk")).value(),
            ShortcutActivation::PushToTalk);
  EXPECT_EQ(unknown_variant_error("z", {"a"}), "unknown variant `z`, expected `a`");
}

}  // namespace
}  // namespace parlen

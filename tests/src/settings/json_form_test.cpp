/*
 * Pins the three texts made from a settings record: the stored JSON with sorted keys, the reply
 * JSON in declaration order, and the debug text with keys redacted. Golden files fix the complete
 * default output, and smaller tests cover floats, optionals, escapes and redaction. The
 * NestedReaders tests go the other way and check how bindings, providers, prompts and string maps
 * are read from JSON, including their errors. A new settings member changes all three golden
 * files.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "src/settings/defaults.h"
#include "src/settings/json_form.h"
#include "tests/support/file_text.h"

namespace parlen {
namespace {

using nlohmann::json;

// Drops one line end at the close of the file, since the produced texts have none. The check for
// empty content is needed because back() on an empty string is undefined.
std::string read_golden(const std::string& name) {
  std::string content = parlen_test::file_text(std::string(PARLEN_TEST_DATA_DIR) + "/settings/" + name);
  if (!content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

AppSettings fixed_defaults() {
  AppSettings settings = build_default_settings();
  settings.app_language = "en";  // the default follows the machine's locale
  return settings;
}

// The stored form is compared with two-space indentation, while the reply is a single line.
TEST(SettingsGolden, StoredFormListsKeysInByteOrder) {
  const json stored = settings_to_json_value(fixed_defaults());
  EXPECT_EQ(stored.dump(2), read_golden("default_stored.json"));
  // Starts below every non-empty key, so the first comparison passes; from then on each key must
  // be strictly greater than the one before.
  std::string previous;
  for (const auto& [key, value] : stored.items()) {
    EXPECT_LT(previous, key);
    previous = key;
  }
  EXPECT_EQ(stored.begin().key(), "always_on_microphone");
  EXPECT_EQ(std::prev(stored.end()).key(), "word_correction_threshold");
}

TEST(SettingsGolden, ReplyFormListsMembersInDeclarationOrder) {
  const std::string reply = serialize_app_settings(fixed_defaults());
  EXPECT_EQ(reply, read_golden("default_reply.json"));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(reply.rfind("{\"settings_schema_version\":2,\"bindings\":{", 0), 0u);
  EXPECT_TRUE(reply.ends_with(",\"overlay_style\":\"live\",\"type_newlines\":false}"));
  EXPECT_EQ(reply.find('\n'), std::string::npos);
  // A whole number in a float field keeps its decimal part, 1.0 and not 1.
  EXPECT_NE(reply.find("\"audio_feedback_volume\":1.0,"), std::string::npos);
  EXPECT_NE(reply.find("\"word_correction_threshold\":0.18,"), std::string::npos);
  // The reply is JSON that reads back to the stored form.
  EXPECT_EQ(json::parse(reply), settings_to_json_value(fixed_defaults()));
}

TEST(SettingsGolden, DebugTextHidesNothingButKeys) {
  EXPECT_EQ(debug_app_settings(fixed_defaults()), read_golden("default_debug.txt"));
}

// One volume with its text in the stored form and its shorter text in the reply.
struct VolumeCase {
  float volume;
  std::string stored_text;
  std::string reply_text;
};

// The stored form widens the float to double and prints that, while the reply prints the shortest
// text that names the same float. NaN and infinity have no JSON number and become null in both.
TEST(SettingsForms, FloatTexts) {
  const VolumeCase cases[] = {
      {0.3f, "0.30000001192092896", "0.3"},
      {1.0f, "1.0", "1.0"},
      {0.5f, "0.5", "0.5"},
      {0.0f, "0.0", "0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null", "null"},
      {std::numeric_limits<float>::infinity(), "null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored_text);
    AppSettings settings = fixed_defaults();
    settings.audio_feedback_volume = c.volume;
    const json stored = settings_to_json_value(settings);
    EXPECT_EQ(stored["audio_feedback_volume"].dump(), c.stored_text);
    // The closing comma matters: without it, 0.3 would also match the start of the longer stored
    // text.
    EXPECT_NE(serialize_app_settings(settings).find("\"audio_feedback_volume\":" + c.reply_text + ","),
              std::string::npos);
    // Null carries no number, so only finite volumes can be read back. Narrowing the stored double
    // must return the exact float.
    if (std::isfinite(c.volume)) {
      EXPECT_EQ(static_cast<float>(stored["audio_feedback_volume"].get<double>()), c.volume);
    }
  }
  AppSettings settings = fixed_defaults();
  // The double field follows the same rule as the float field.
  settings.word_correction_threshold = std::nan("");
  EXPECT_TRUE(settings_to_json_value(settings)["word_correction_threshold"].is_null());
  EXPECT_NE(serialize_app_settings(settings).find("\"word_correction_threshold\":null,"), std::string::npos);
}

// An optional without a value is written as null and an empty collection as [] or {}; the member
// itself is never left out of the reply.
TEST(SettingsForms, OptionalsAndEmptyCollections) {
  AppSettings settings = fixed_defaults();
  settings.selected_channel = 2;
  settings.post_process_prompts.clear();
  const std::string reply = serialize_app_settings(settings);
  EXPECT_NE(reply.find("\"selected_channel\":2,"), std::string::npos);
  EXPECT_NE(reply.find("\"post_process_prompts\":[],"), std::string::npos);
  EXPECT_NE(reply.find("\"custom_filler_words\":null,"), std::string::npos);
  EXPECT_NE(reply.find("\"models_endpoint\":null,"), std::string::npos);
  settings.selected_channel.reset();
  EXPECT_TRUE(settings_to_json_value(settings)["selected_channel"].is_null());
  settings.bindings.clear();
  EXPECT_NE(serialize_app_settings(settings).find("\"bindings\":{},"), std::string::npos);
}

TEST(SettingsForms, StringEscapes) {
  AppSettings settings = fixed_defaults();
  // The literal is split because a hex escape takes in every hex digit that follows: joined, \x1f
  // and b would be read as one escape.
  settings.selected_model = std::string(
      "a\x1f"
      "b\tc\"d\\e\x7f\xc3\xa9\n\r\b\f");
  EXPECT_NE(serialize_app_settings(settings).find(
                "\"selected_model\":\"a\\u001fb\\tc\\\"d\\\\e\x7f\xc3\xa9\\n\\r\\b\\f\""),
            std::string::npos);
}

// A key that is set shows as [REDACTED] and an empty one as an empty string, so the debug text
// still tells which providers have a key.
TEST(SettingsForms, DebugTextRedactsOnlySetKeys) {
  AppSettings settings = fixed_defaults();
  settings.post_process_api_keys["openai"] = "sk-secret";
  settings.post_process_api_keys["anthropic"] = "";
  const std::string text = debug_app_settings(settings);
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  EXPECT_NE(text.find("\"openai\": \"[REDACTED]\""), std::string::npos);
  EXPECT_NE(text.find("\"anthropic\": \"\""), std::string::npos);
  EXPECT_EQ(text.rfind("AppSettings { settings_schema_version: 2, bindings: {", 0), 0u);
  EXPECT_TRUE(text.ends_with("overlay_style: Live, type_newlines: false }"));
  EXPECT_NE(text.find("selected_microphone: None,"), std::string::npos);
  // Optionals appear as Some(...) or None, and enum values by their C++ name, QuiroKeys, instead
  // of the stored quiro_keys.
  EXPECT_NE(text.find("models_endpoint: Some(\"/models\")"), std::string::npos);
  EXPECT_NE(text.find("keyboard_implementation: QuiroKeys,"), std::string::npos);
  EXPECT_NE(text.find("audio_feedback_volume: 1.0,"), std::string::npos);
  // The stored and reply forms carry the key itself.
  EXPECT_EQ(settings_to_json_value(settings)["post_process_api_keys"]["openai"], "sk-secret");
  EXPECT_NE(serialize_app_settings(settings).find("\"openai\":\"sk-secret\""), std::string::npos);
}

// This overload takes a result in place of a record, so a failed load passes through with its
// error text untouched.
TEST(SettingsForms, ReplyOfAnErrorIsTheErrorUnchanged) {
  auto reply = serialize_app_settings(Result<AppSettings>(make_error("boom")));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "boom");
}

// An input for a nested reader and the error it must give.
struct ReaderCase {
  const char* name;
  const char* input;
  const char* error;  // null: reads
};

// A binding may be an object or an array of exactly five strings in the order id, name,
// description, default and current binding. Unknown object members are ignored, but surplus array
// elements are an error. A wrong type in a member that is present is reported before missing
// members: {"id":true} complains about the boolean, not about the absent name.
TEST(NestedReaders, Bindings) {
  const ReaderCase cases[] = {
      {"array of five", R"({"x":["i","n","d","a","b"]})", nullptr},
      {"array of four", R"({"x":["i","n","d","a"]})",
       "invalid length 4, expected struct ShortcutBinding with 5 elements"},
      {"array of six", R"({"x":["i","n","d","a","b","c"]})",
       "invalid length 6, expected fewer elements in array"},
      {"extra member",
       R"({"x":{"id":"i","name":"n","description":"d","default_binding":"a","current_binding":"b","z":1}})",
       nullptr},
      {"missing member", R"({"x":{"id":"i","name":"n","description":"d","default_binding":"a"}})",
       "missing field `current_binding`"},
      {"number", R"({"x":5})", "invalid type: integer `5`, expected struct ShortcutBinding"},
      {"not a map", R"([])", "invalid type: sequence, expected a map"},
      {"member not a string", R"({"x":{"id":true}})", "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = deserialize_bindings_map(json::parse(c.input));
    if (c.error == nullptr) {
      ASSERT_TRUE(result) << result.error();
      const ShortcutBinding& b = result->at("x");
      // Every accepted input spells the same binding, so one expected value serves both the array
      // and the object form.
      EXPECT_EQ(b, (ShortcutBinding{"i", "n", "d", "a", "b"}));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// The map key and the id inside the binding are independent: the reader neither checks nor aligns
// them, and writing the record keeps both.
TEST(NestedReaders, BindingKeptUnderItsMemberName) {
  auto result = deserialize_bindings_map(json::parse(
      R"({"mine":{"id":"other","name":"n","description":"d","default_binding":"a","current_binding":"b"}})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("mine").id, "other");
  AppSettings settings = fixed_defaults();
  settings.bindings = result.value();
  EXPECT_EQ(settings_to_json_value(settings)["bindings"]["mine"]["id"], "other");
}

// Only id, label and base URL are required. An array of three is enough, and the remaining members
// become false, no endpoint and false, even though the error for a shorter array speaks of 6
// elements.
TEST(NestedReaders, Providers) {
  auto three = deserialize_post_process_providers(json::parse(R"([["p","P","http://x"]])"));
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->at(0), (PostProcessProvider{"p", "P", "http://x", false, std::nullopt, false}));

  // Missing members are reported in declaration order: with id and label both absent, the error
  // names id.
  const ReaderCase cases[] = {
      {"no label", R"([{"id":"p","base_url":"u"}])", "missing field `label`"},
      {"no id nor label", R"([{"base_url":"u"}])", "missing field `id`"},
      {"two elements", R"([["p","P"]])",
       "invalid length 2, expected struct PostProcessProvider with 6 elements"},
      {"endpoint number", R"([{"id":"p","label":"P","base_url":"u","models_endpoint":1}])",
       "invalid type: integer `1`, expected a string"},
      {"flag text", R"([{"id":"p","label":"P","base_url":"u","allow_base_url_edit":"yes"}])",
       "invalid type: string \"yes\", expected a boolean"},
      {"not a list", R"({})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = deserialize_post_process_providers(json::parse(c.input));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // A null endpoint is the same as an absent one, whereas a number in its place is an error.
  auto with_null = deserialize_post_process_providers(json::parse(
      R"([{"id":"p","label":"P","base_url":"u","models_endpoint":null,"supports_structured_output":true}])"));
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->at(0).models_endpoint);
  EXPECT_TRUE(with_null->at(0).supports_structured_output);
}

TEST(NestedReaders, PromptsAndStringMaps) {
  auto bad_name = deserialize_llm_prompts(json::parse(R"([{"id":"a","name":5,"prompt":"p"}])"));
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error(), "invalid type: integer `5`, expected a string");
  // Prompts accept the positional form as well, in the order id, name, prompt.
  auto positional = deserialize_llm_prompts(json::parse(R"([["a","b","c"]])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->at(0), (LLMPrompt{"a", "b", "c"}));

  auto map = deserialize_string_map(json::parse(R"({"a":"1","b":""})"));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("a"), "1");
  // Null does not stand for an empty string here, although "" itself is a valid value.
  auto bad_value = deserialize_string_map(json::parse(R"({"a":null})"));
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error(), "invalid type: null, expected a string");
  // This reader repeats the rejected text in its error. The settings decoder's error for
  // post_process_api_keys hides it, so that redaction is not done here.
  auto not_map = deserialize_string_map(json::parse(R"("x")"));
  ASSERT_FALSE(not_map);
  EXPECT_EQ(not_map.error(), "invalid type: string \"x\", expected a map");
}

}  // namespace
}  // namespace parlen

/*
 * Checks the text forms of a model record: the compact JSON used by the commands, the indented
 * list printed by --list-models, and the debug text. Much of it compares exact strings, so a
 * renamed member, a changed order or a different number layout fails here. The two JSON forms are
 * also compared with each other, and they differ on purpose in how they lay out numbers and treat
 * invalid UTF-8.
 */
#include "src/managers/model/model_info.h"
#include "src/managers/model/model_list_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace parlen {
namespace {

TEST(ModelInfoJsonTest, FloatTexts) {
  struct Case {
    float value;
    const char* text;
  };
  // Scores are printed with the shortest digits that identify the float. Widened to double first,
  // 0.79f would show as 0.7900000214576721. Whole numbers keep their ".0", negative zero keeps its
  // sign, and NaN and infinity become null because JSON has no form for them.
  for (const auto& c :
       {Case{0.79f, "0.79"}, Case{1.0f, "1.0"}, Case{0.0f, "0.0"}, Case{-0.0f, "-0.0"}, Case{0.85f, "0.85"},
        Case{0.6f, "0.6"}, Case{0.9f, "0.9"}, Case{0.55f, "0.55"}, Case{79.0f / 100.0f, "0.79"},
        Case{0.1f + 0.2f, "0.3"}, Case{std::numeric_limits<float>::quiet_NaN(), "null"},
        Case{std::numeric_limits<float>::infinity(), "null"}}) {
    EXPECT_EQ(float32_json_text(c.value), c.text) << c.value;
  }
}

TEST(ModelInfoJsonTest, UrlSourceRecordByteForByte) {
  ModelInfo m;
  m.id = "small";
  m.name = "Whisper Small";
  m.description = "Fast and fairly accurate.";
  m.filename = "ggml-small.bin";
  m.source = UrlSource{"https://example.test/ggml-small.bin", std::nullopt};
  m.size_mb = 465;
  m.is_downloaded = true;
  m.partial_size = 12;
  m.accuracy_score = 0.6f;
  m.speed_score = 0.85f;
  m.supports_translation = true;
  m.supported_languages = {"en", "de"};
  m.supports_language_selection = true;
  m.supports_language_detection = true;
  // Members that are not set above appear with their defaults, such as the engine type and
  // "is_custom". A missing hash is written as null and not left out.
  EXPECT_EQ(
      model_info_json_text(m),
      R"({"id":"small","name":"Whisper Small","description":"Fast and fairly accurate.",)"
      R"("filename":"ggml-small.bin","source":{"Url":{"url":"https://example.test/ggml-small.bin","sha256":null}},)"
      R"("size_mb":465,"is_downloaded":true,"is_downloading":false,"partial_size":12,"is_directory":false,)"
      R"("engine_type":"SpeechLibrary","accuracy_score":0.6,"speed_score":0.85,"supports_translation":true,)"
      R"("is_recommended":false,"supported_languages":["en","de"],"supports_language_selection":true,)"
      R"("is_custom":false,"supports_streaming":false,"supports_language_detection":true})");
}

TEST(ModelInfoJsonTest, SourceForms) {
  // The local source has no data and is a bare string; the other two are objects whose single key
  // names the kind.
  EXPECT_EQ(model_source_to_json(LocalSource{}).dump(), R"("Local")");
  EXPECT_EQ(model_source_to_json(HuggingFaceSource{"a/b", "main"}).dump(),
            R"({"HuggingFace":{"repo_id":"a/b","revision":"main"}})");
  EXPECT_EQ(model_source_to_json(UrlSource{"u", std::string("abc")}).dump(),
            R"({"Url":{"url":"u","sha256":"abc"}})");
}

TEST(ModelInfoJsonTest, NonFiniteScoreIsNull) {
  ModelInfo m;
  m.accuracy_score = std::nanf("");
  m.engine_type = EngineType::MoonshineStreaming;
  const std::string text = model_info_json_text(m);
  // Searching for both scores together shows that the null replaces only the value and the next
  // member follows as usual.
  EXPECT_NE(text.find(R"("accuracy_score":null,"speed_score":0.0)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("engine_type":"MoonshineStreaming")"), std::string::npos) << text;
}

// The list printed by --list-models is the commands' record re-indented: the same members and
// values, with the numbers in the list's own layout.
TEST(ModelInfoJsonTest, TheListFormCarriesTheCommandsRecord) {
  struct Case {
    float score;
    const char* listed;
  };
  for (const auto& c : {Case{1e-7f, "1e-07"}, Case{5e-5f, "5e-05"}, Case{0.85f, "0.85"}, Case{-0.0f, "-0.0"},
                        Case{1e20f, "1e+20"}, Case{std::nanf(""), "null"}}) {
    ModelInfo m;
    m.id = "x";
    // A tab, quotes and a two-byte character, so that escaping is compared between the two forms
    // as well.
    m.name = "tab\there \"quoted\" \xc3\xa9";
    m.source = UrlSource{"u", std::nullopt};
    m.accuracy_score = c.score;
    m.supported_languages = {"en"};
    const std::string list = format_model_list_json({m});
    // Parsing removes differences in spacing and number layout, while the ordered type still
    // compares the order of members. The list is an array, hence the index.
    EXPECT_EQ(nlohmann::ordered_json::parse(list)[0], nlohmann::ordered_json::parse(model_info_json_text(m)))
        << list;
    // Parsing hides how a number was written, since 1e-07 and 1e-7 are equal, so the layout is
    // checked in the text. The trailing comma and line break stop a longer number from matching by
    // its first digits.
    EXPECT_NE(list.find(std::string("\"accuracy_score\": ") + c.listed + ",\n"), std::string::npos) << list;
  }
}

// The commands copy a name read from disk byte for byte; the list, being JSON text for other
// programs, refuses one that is not UTF-8 (the caller reports it and writes nothing).
TEST(ModelInfoJsonTest, TheListRefusesTextThatIsNotUtf8) {
  ModelInfo m;
  m.id = "x";
  m.name = "bad \xff name";
  EXPECT_NE(model_info_json_text(m).find("\"name\":\"bad \xff name\""), std::string::npos);
  EXPECT_THROW(format_model_list_json({m}), std::exception);
}

TEST(ModelInfoJsonTest, EngineNamesRoundTrip) {
  for (auto type : {EngineType::SpeechLibrary, EngineType::Parakeet, EngineType::Moonshine,
                    EngineType::MoonshineStreaming, EngineType::SenseVoice, EngineType::GigaAM,
                    EngineType::Canary, EngineType::Cohere}) {
    // The lookup returns an optional, so equality also requires that the name was found.
    EXPECT_EQ(engine_type_from_name(engine_type_name(type)), type);
  }
  EXPECT_FALSE(engine_type_from_name("Whisper").has_value());
}

TEST(ModelInfoDebugTest, NamesEveryField) {
  ModelInfo m;
  m.id = "x";
  m.source = HuggingFaceSource{"org/repo", "main"};
  const std::string text = model_info_debug_text(m);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(text.rfind("ModelInfo { id: \"x\"", 0), 0u) << text;
  EXPECT_NE(text.find("source: HuggingFace { repo_id: \"org/repo\", revision: \"main\" }"),
            std::string::npos);
  // The closing brace pins this field as the last one in the text.
  EXPECT_NE(text.find("supports_language_detection: false }"), std::string::npos);
}

}  // namespace
}  // namespace parlen

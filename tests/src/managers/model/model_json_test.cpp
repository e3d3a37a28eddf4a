/*
 * Pins the exact text that serialize_model_info and json_write_string append to a string. One test
 * compares a whole record, the next varies source and accuracy on a shared sample and searches for
 * fragments, and the last feeds single strings through the escaper.
 */
#include "src/managers/model/model_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace parlen {
namespace {

// Leaves the flags and engine_type unset, so the whole-record test also pins the defaults of
// ModelInfo: false flags and "SpeechLibrary".
ModelInfo sample() {
  ModelInfo m;
  m.id = "small";
  m.name = "Whisper Small";
  m.description = "Fast.";
  m.filename = "ggml-small.bin";
  m.source = UrlSource{"https://example.invalid/ggml-small.bin", std::nullopt};
  m.size_mb = 487;
  m.partial_size = 12;
  m.accuracy_score = 0.6f;
  m.speed_score = 0.85f;
  m.supported_languages = {"en", "de"};
  return m;
}

std::string json_of(const ModelInfo& m) {
  std::string out;
  serialize_model_info(m, out);
  return out;
}

TEST(ModelJson, TheWholeRecordInDeclarationOrder) {
  // The comparison is exact, so key order and missing spaces count. Scores must print as floats:
  // 0.6f widened to double would read 0.6000000238418579.
  EXPECT_EQ(
      json_of(sample()),
      R"({"id":"small","name":"Whisper Small","description":"Fast.","filename":"ggml-small.bin",)"
      R"("source":{"Url":{"url":"https://example.invalid/ggml-small.bin","sha256":null}},"size_mb":487,)"
      R"("is_downloaded":false,"is_downloading":false,"partial_size":12,"is_directory":false,)"
      R"("engine_type":"SpeechLibrary","accuracy_score":0.6,"speed_score":0.85,"supports_translation":false,)"
      R"("is_recommended":false,"supported_languages":["en","de"],"supports_language_selection":false,)"
      R"("is_custom":false,"supports_streaming":false,"supports_language_detection":false})");
}

TEST(ModelJson, SourcesAndScores) {
  struct Case {
    const char* name;
    ModelSource source;
    float accuracy;
    std::string source_json;
    std::string accuracy_json;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // JSON has no NaN or infinity, so both scores have to come out as null.
  for (const auto& c : {
           Case{"local", LocalSource{}, 0.5f, R"("source":"Local")", R"("accuracy_score":0.5)"},
           Case{"hub", HuggingFaceSource{"org/r", "main"}, nan,
                R"("source":{"HuggingFace":{"repo_id":"org/r","revision":"main"}})",
                R"("accuracy_score":null)"},
           Case{"digest", UrlSource{"u", "ab"}, inf, R"("source":{"Url":{"url":"u","sha256":"ab"}})",
                R"("accuracy_score":null)"},
       }) {
    SCOPED_TRACE(c.name);
    ModelInfo m = sample();
    m.source = c.source;
    m.accuracy_score = c.accuracy;
    m.supported_languages.clear();
    const std::string json = json_of(m);
    EXPECT_NE(json.find(c.source_json), std::string::npos) << json;
    // Joining the next key to the score stops 0.5 from matching the start of a longer number such
    // as 0.55.
    EXPECT_NE(json.find(c.accuracy_json + ",\"speed_score\":0.85"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("supported_languages":[])"), std::string::npos);
  }
}

TEST(ModelJson, StringEscapes) {
  struct Case {
    std::string text;
    std::string json;
  };
  for (const auto& c : {Case{"a\"b", R"("a\"b")"}, Case{"a\\b", R"("a\\b")"}, Case{"l\nt\t", R"("l\nt\t")"},
                        Case{"\b\f\r", R"("\b\f\r")"}, Case{std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
                        Case{"/\x7f", "\"/\x7f\""}, Case{"\xc3\xa9\xff", "\"\xc3\xa9\xff\""}}) {
    std::string out;
    json_write_string(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

}  // namespace
}  // namespace parlen

/*
 * Checks what SenseVoice models are fed and how their tokens become text and timed segments. Most
 * tests go through onnx_sense_voice_transcribe, which takes the language and the normalisation
 * switch for each call, so one loaded engine serves many combinations. The fixtures differ in
 * their metadata or output shape, and that decides which languages are known, whether the model is
 * a nano one and whether a run can succeed.
 */
#include <gtest/gtest.h>

#include "engines/onnx/sense_voice/sense_voice_engine.h"
#include "tests/engines/onnx/engine_fixtures.h"

namespace parlen::onnx {
namespace {

using engine_test::kFixtures;
using engine_test::tone;

OnnxSenseVoiceEngine load(const char* folder) {
  return engine_test::load_fixture<OnnxSenseVoiceEngine>(folder);
}

// The fixture spells the language id and normalisation id it was fed as text tokens.
TEST(SenseVoiceEngine, FeedsLanguageAndNormalisationIds) {
  OnnxSenseVoiceEngine engine = load("sense_voice");
  EXPECT_EQ(engine.config().language_ids.size(), 6u);  // no lang_* keys: the fixed table
  EXPECT_EQ(engine.config().neg_mean.size(), 560u);
  const struct {
    const char* language;
    bool itn;
    const char* text;
  } cases[] = {{"en", true, "en itn I'm"}, {"zh", false, "zh noitn I'm"}, {"auto", true, "auto itn I'm"},
               {"", true, "auto itn I'm"}, {"yue", true, "yue itn I'm"},  {"ko", true, "ko itn I'm"},
               {"ja", true, "ja itn I'm"}};
  for (const auto& c : cases) {
    auto result = onnx_sense_voice_transcribe(engine, tone(16000), c.language, c.itn);
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->text, c.text) << c.language;
  }
}

TEST(SenseVoiceEngine, SegmentsOnePerTextTokenAfterTheTags) {
  OnnxSenseVoiceEngine engine = load("sense_voice");
  auto result = onnx_sense_voice_transcribe(engine, tone(16000), "en", true);
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result->segments);
  const auto& s = *result->segments;
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].text, "\u2581en");  // pieces as stored, marker kept
  // One token per 0.06 s frame. Time counts from the first token after the tags, which is why the
  // first segment starts at 0.
  const float starts[] = {0.0f, 0.06f, 0.12f, 0.18f};
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(s[i].start, starts[i], 1e-6) << i;
  // A segment ends where the next one starts; the last has no next and gets one frame: 0.18 + 0.06
  // = 0.24.
  EXPECT_NEAR(s[2].end, s[3].start, 1e-6);
  EXPECT_NEAR(s[3].end, 0.24f, 1e-6);
}

TEST(SenseVoiceEngine, TooShortForOneLfrRowIsEmptyWithoutARun) {
  OnnxSenseVoiceEngine engine = load("sense_voice_misshapen");  // any run would fail
  auto result = onnx_sense_voice_transcribe(engine, tone(1359), "en", true);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->text, "");
  EXPECT_FALSE(result->segments);
  // One sample more is enough for a row, so the model is run and its wrong output shape is
  // reported.
  auto ran = onnx_sense_voice_transcribe(engine, tone(1360), "en", true);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().display(), "inference error: output logits has shape [9, 80], expected 3 dimensions");
}

TEST(SenseVoiceEngine, LanguagesFromMetadataOnly) {
  OnnxSenseVoiceEngine engine = load("sense_voice_two_languages");
  auto en = onnx_sense_voice_transcribe(engine, tone(16000), "en", false);
  ASSERT_TRUE(en.ok());
  EXPECT_EQ(en->text, "en noitn I'm");
  // Languages found in the metadata replace the fixed table instead of extending it: auto works
  // with the first fixture but is refused here, and only at transcribe, after a good load.
  auto automatic = onnx_sense_voice_transcribe(engine, tone(16000), "auto", false);
  ASSERT_FALSE(automatic.ok());
  EXPECT_EQ(automatic.error().display(), "config error: Unknown language: auto");
}

TEST(SenseVoiceEngine, NanoModelTakesFeaturesAloneAndDecodesBase64Pieces) {
  OnnxSenseVoiceEngine engine = load("sense_voice_nano");
  EXPECT_TRUE(engine.config().is_nano);
  // The language xx raises no error, since a nano model is not fed a language; the text also lacks
  // the language and normalisation tokens seen in the tests above.
  auto result = onnx_sense_voice_transcribe(engine, tone(16000), "xx", true);
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->text, "I'm");
  ASSERT_TRUE(result->segments);
  EXPECT_NEAR((*result->segments)[0].start, 0.06f, 1e-6);  // frame 1, nothing skipped
}

TEST(SenseVoiceEngine, MissingVocabSizeFailsTheLoad) {
  // Loaded directly because load_fixture records a failure when the engine will not open.
  auto engine = OnnxSenseVoiceEngine::load(kFixtures / "sense_voice_no_vocab_size");
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().display(), "config error: Missing required metadata key: vocab_size");
}

}  // namespace
}  // namespace parlen::onnx

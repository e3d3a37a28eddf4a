/*
 * Runs OnnxCohereEngine over tiny fixture folders and checks the decoded text, the prompt ids and
 * the exact error messages. The helper opens folders that must load, so a defect planted in such a
 * model shows up in transcribe; the test of a failing load calls OnnxCohereEngine::load itself.
 * The last test needs no model and checks resolve_cohere_input_name alone.
 */
#include <gtest/gtest.h>

#include "engines/onnx/cohere/cohere_engine.h"
#include "tests/engines/onnx/engine_fixtures.h"
#include "tests/support/scratch_dir.h"

namespace parlen::onnx {
namespace {

using engine_test::kSecond;

OnnxCohereEngine load(const char* folder) {
  return engine_test::load_fixture<OnnxCohereEngine>(folder);
}

// The fixture's first token spells the prompt's language tag; the rest of the chain comes out
// only when the caches are threaded and the offset counts the tokens fed before.
TEST(CohereEngine, PromptLanguageAndChain) {
  OnnxCohereEngine engine = load("cohere");
  // No language and auto both give en, zh-Hans and zh-Hant share the tag zh, and fr falls back to
  // en with this fixture.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "en hello€'s"}, {"auto", "en hello€'s"},    {"de", "de hello€'s"},
      {"zh-Hans", "zh hello€'s"},    {"zh-Hant", "zh hello€'s"}, {"fr", "en hello€'s"}};
  for (const auto& [language, text] : cases) {
    auto result = engine.transcribe(kSecond, language);
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(*result, text) << language.value_or("none");
  }
  EXPECT_EQ(engine.prompt_ids("de"), (std::vector<uint64_t>{4, 5, 6, 8, 8, 10, 11, 12, 13}));
  EXPECT_EQ(engine.eos_id(), 3u);
}

TEST(CohereEngine, AlternativeFileAndInputNamesInTheOnnxFolder) {
  OnnxCohereEngine engine = load("cohere_alternative_names");
  auto result = engine.transcribe(kSecond, "de");
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(*result, "de hello€'s");
}

TEST(CohereEngine, MissingPromptPieceIsLeftOut) {
  OnnxCohereEngine engine = load("cohere_no_emo");
  // One id fewer than the nine of the full prompt checked above: the piece this fixture lacks is
  // skipped and decoding still works.
  EXPECT_EQ(engine.prompt_ids("en").size(), 8u);
  auto result = engine.transcribe(kSecond, "en");
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(*result, "en hello€'s");
}

TEST(CohereEngine, EndIdDefaultsToThreeAndRepeatsStopAfterEight) {
  OnnxCohereEngine no_end = load("cohere_no_endoftext");
  EXPECT_EQ(no_end.eos_id(), 3u);
  EXPECT_EQ(*no_end.transcribe(kSecond, "en"), "en hello");
  OnnxCohereEngine repeating = load("cohere_repeating");
  // Eight copies of hello are kept after the language token, then the repeat limit ends the
  // decode.
  EXPECT_EQ(*repeating.transcribe(kSecond, "en"), "en hello hello hello hello hello hello hello hello");
}

TEST(CohereEngine, MissingCacheOutputIsNamed) {
  OnnxCohereEngine engine = load("cohere_no_cache_output");
  auto result = engine.transcribe(kSecond, "en");
  ASSERT_FALSE(result.ok());
  // Loading does not check for the cache outputs; the gap is reported by transcribe, with the name
  // of the output.
  EXPECT_EQ(result.error().display(), "inference error: Missing expected output: out_n_layer_self_v_cache");
}

TEST(CohereEngine, Int4OnlyFolderReportsTheFallbackName) {
  const parlen_test::ScratchDir scratch("cohere-int4");
  const std::filesystem::path& dir = scratch.path();
  auto engine = OnnxCohereEngine::load(dir);
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().display(), "model not found: " + (dir / "cohere-encoder.int4.onnx").string());
}

TEST(CohereInputNames, PreferredThenAlternatives) {
  const std::vector<std::string> declared = {"input_ids", "past_key_values.key", "past_key_values"};
  const std::vector<std::string> alternatives = {"past_key_values", "past_key_values.key"};
  // The order of the alternatives decides, not the order of declaration: past_key_values.key is
  // declared earlier yet loses.
  EXPECT_EQ(resolve_cohere_input_name(declared, "in_n_layer_self_k_cache", alternatives), "past_key_values");
  EXPECT_EQ(resolve_cohere_input_name(declared, "input_ids", {}), "input_ids");
  // With nothing declared no name can match, and the preferred name itself comes back.
  EXPECT_EQ(resolve_cohere_input_name({}, "offset", alternatives), "offset");
}

}  // namespace
}  // namespace parlen::onnx

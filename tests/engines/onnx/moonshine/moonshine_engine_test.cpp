/*
 * Checks Moonshine decoding on fixture models, then the reading of tokenizer.json on its own. Most
 * engine tests call onnx_moonshine_transcribe, which takes the token budget as an argument and
 * returns raw ids, start id included; text_of turns those ids into text, and the engine's own
 * transcribe does both without being given a budget. Decoding can end in three ways, each covered
 * here: the end id, the budget or too many repeats.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engines/onnx/moonshine/moonshine_engine.h"
#include "tests/engines/onnx/engine_fixtures.h"
#include "tests/support/scratch_dir.h"

namespace parlen::onnx {
namespace {

using engine_test::kFixtures;

OnnxMoonshineEngine load(const char* folder) {
  return engine_test::load_fixture<OnnxMoonshineEngine>(folder, 7);
}

// The fixture only yields its chain when each step's present.* cache is fed back and the
// encoder-attention cache stays the one of the first step.
TEST(MoonshineEngine, ThreadsTheCacheThroughTheChain) {
  OnnxMoonshineEngine engine = load("moonshine");
  const std::vector<float> second(16000, 0.1f);
  // The budget of 6 is not used up: four tokens follow the start id 1 before the end id comes.
  auto ids = onnx_moonshine_transcribe(engine, second, 6);
  ASSERT_TRUE(ids.ok()) << ids.error().display();
  EXPECT_EQ(*ids, (std::vector<int64_t>{1, 5, 8, 6, 7}));  // stops at the end id 2
  // Special start id dropped, byte pieces joined, one leading space removed.
  EXPECT_EQ(engine.text_of(*ids), "Hi thereHi");
  auto text = engine.transcribe(second);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "Hi thereHi");
}

TEST(MoonshineEngine, BudgetAndRepeatLimit) {
  OnnxMoonshineEngine engine = load("moonshine_repeating");
  // Six tokens per second of 16 kHz audio, rounded up: 1600 samples are 0.1 s, and 0.6 becomes 1;
  // 1024000 samples are 64 s, which gives 384.
  EXPECT_EQ(engine.token_budget(16000), 6u);
  EXPECT_EQ(engine.token_budget(1600), 1u);
  EXPECT_EQ(engine.token_budget(40000), 15u);  // 2.5 s
  EXPECT_EQ(engine.token_budget(38400), 15u);  // 2.4 s: 14.4 rounded up
  EXPECT_EQ(engine.token_budget(1024000), 384u);
  auto budget = onnx_moonshine_transcribe(engine, std::vector<float>(16000, 0.1f), 3);
  ASSERT_TRUE(budget.ok());
  EXPECT_EQ(budget->size(), 4u);  // the start id and three tokens
  // A budget of 30 lies far above the repeat limit, so only the limit can explain the nine ids.
  auto repeated = onnx_moonshine_transcribe(engine, std::vector<float>(16000, 0.1f), 30);
  ASSERT_TRUE(repeated.ok());
  EXPECT_EQ(repeated->size(), 9u);  // eight copies, the ninth stops decoding
  // A budget of zero is no error: the start id comes back alone.
  EXPECT_EQ(*onnx_moonshine_transcribe(engine, std::vector<float>(16000, 0.1f), 0), std::vector<int64_t>{1});
}

TEST(MoonshineEngine, DurationLimits) {
  OnnxMoonshineEngine engine = load("moonshine");
  // Both limits are inclusive and are tried one sample to either side. The refused lengths, 1599 /
  // 16000 = 0.09994 s and 1024001 / 16000 = 64.00006 s, are printed with two decimals and so read
  // like allowed values.
  const struct {
    size_t samples;
    const char* error;
  } cases[] = {{1599, "inference error: Audio duration must be between 0.1s and 64s, got 0.10s"},
               {1600, nullptr},
               {1024000, nullptr},
               {1024001, "inference error: Audio duration must be between 0.1s and 64s, got 64.00s"}};
  for (const auto& c : cases) {
    auto ids = onnx_moonshine_transcribe(engine, std::vector<float>(c.samples, 0.0f), 1);
    if (c.error) {
      ASSERT_FALSE(ids.ok()) << c.samples;
      EXPECT_EQ(ids.error().display(), c.error);
    } else {
      EXPECT_TRUE(ids.ok()) << c.samples << ": " << ids.error().display();
    }
  }
}

TEST(MoonshineEngine, MissingLogitsIsNamed) {
  OnnxMoonshineEngine engine = load("moonshine_no_logits");
  auto ids = onnx_moonshine_transcribe(engine, std::vector<float>(16000, 0.1f), 6);
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().display(), "inference error: Missing output: logits");
}

TEST(MoonshineTokenizer, VocabularyAndSpecialIds) {
  auto vocabulary = load_moonshine_tokenizer(kFixtures / "moonshine" / "tokenizer.json");
  ASSERT_TRUE(vocabulary.ok());
  EXPECT_EQ(vocabulary->pieces.size(), 8u);  // negative, fractional and string ids ignored
  EXPECT_EQ(vocabulary->special_ids, (std::vector<int32_t>{1, 2}));

  const parlen_test::ScratchDir scratch("moonshine-tokenizer");
  const std::filesystem::path& dir = scratch.path();
  const struct {
    const char* json;
    const char* error;
  } cases[] = {{R"({"model": {"vocab": {}}})", "config error: No vocabulary found in tokenizer.json"},
               {R"({"model": {}})", "config error: No vocabulary found in tokenizer.json"},
               {R"({"model": {"vocab": {"a": 1}}} x)",
                "config error: [json.exception.parse_error.101] parse error at line 1, column 32"}};
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // loader opens the file; each pass overwrites the last.
    std::ofstream(dir / "tokenizer.json") << c.json;
    auto loaded = load_moonshine_tokenizer(dir / "tokenizer.json");
    ASSERT_FALSE(loaded.ok()) << c.json;
    // Only the start is compared, as the JSON library's message goes on after the position. Column
    // 32 is the stray x.
    EXPECT_TRUE(loaded.error().display().starts_with(c.error)) << loaded.error().display();
  }
  std::ofstream(dir / "tokenizer.json") << R"({"model": {"vocab": {"a": 1}}})";
  auto plain = load_moonshine_tokenizer(dir / "tokenizer.json");
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->special_ids.empty());
}

}  // namespace
}  // namespace parlen::onnx

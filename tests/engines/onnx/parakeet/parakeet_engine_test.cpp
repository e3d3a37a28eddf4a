/*
 * Checks greedy decoding on the Parakeet fixture, the errors of models that break the expected
 * contract, and the text functions that need no model. Samples go in with a list of lengths and
 * come back as one utterance per row, with a text and one time per token; the engine's own
 * transcribe adds segments. The text tests feed pieces and times by hand to pin down how words and
 * sentences are cut.
 */
#include <gtest/gtest.h>

#include "engines/onnx/parakeet/parakeet_engine.h"
#include "engines/onnx/parakeet/parakeet_text.h"

namespace parlen::onnx {
namespace {

const std::filesystem::path kFixtures = PARLEN_ONNX_FIXTURES_DIR;

// The fixture's plan: two symbols at frame 0, a tie won by the higher id and a second symbol
// at frame 1, a frame that never stops emitting (capped at ten), duration scores ignored.
TEST(ParakeetEngine, GreedyTransducerDecoding) {
  auto engine = OnnxParakeetEngine::load(kFixtures / "parakeet");
  ASSERT_TRUE(engine.ok()) << engine.error().display();
  EXPECT_EQ(engine->blank_id(), 5u);
  std::vector<float> padded(4000 + 16000, 0.0f);
  std::vector<int64_t> lengths = {static_cast<int64_t>(padded.size())};
  auto rows = onnx_parakeet_transcribe(*engine, padded, lengths);
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  const ParakeetUtterance& row = rows->front();
  EXPECT_EQ(row.text, "Hello, world's a a a a a a a a a a");
  // Two tokens at frame 0, two at frame 1 and ten at frame 2. A time is the frame number times
  // 0.08 s: index 1 is still in frame 0, index 2 opens frame 1 and index 13 lies in frame 2.
  ASSERT_EQ(row.timestamps.size(), 14u);
  EXPECT_FLOAT_EQ(row.timestamps[1], 0.0f);
  EXPECT_FLOAT_EQ(row.timestamps[2], 0.08f);
  EXPECT_FLOAT_EQ(row.timestamps[13], 0.16f);

  auto result = engine->transcribe(std::vector<float>(1, 0.0f));  // one sample is still run
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->text, row.text);
  ASSERT_TRUE(result->segments);
  ASSERT_EQ(result->segments->size(), 1u);
  EXPECT_EQ((*result->segments)[0].text, "Hello, world's a a a a a a a a a a");
  EXPECT_FLOAT_EQ((*result->segments)[0].start, 0.0f);
  // The last token has no successor to end at, so 0.05 s is added to its time.
  EXPECT_FLOAT_EQ((*result->segments)[0].end, 0.16f + 0.05f);
}

TEST(ParakeetEngine, ContractFailures) {
  auto no_state = OnnxParakeetEngine::load(kFixtures / "parakeet_no_state_output");
  ASSERT_TRUE(no_state.ok());
  // The model loads without this output; its absence is reported when transcribe runs.
  EXPECT_EQ(no_state->transcribe(std::vector<float>(100, 0.0f)).error().display(),
            "inference error: Missing output: output_states_2");
  auto no_blank = OnnxParakeetEngine::load(kFixtures / "parakeet_no_blank");
  ASSERT_FALSE(no_blank.ok());
  // Unlike the error above, this one is shown without a kind in front.
  EXPECT_EQ(no_blank.error().display(), "Missing <blk> token in vocabulary");
}

TEST(ParakeetText, SpacingCleanUp) {
  // Runs of spaces shrink to one, the space before a comma goes, both ends are trimmed and a
  // no-break space counts as a space.
  const std::pair<const char*, const char*> cases[] = {{" Hello , world", "Hello, world"},
                                                       {"a  b", "a b"},
                                                       {"end. ", "end."},
                                                       {"x\u00a0y", "x y"},
                                                       {"", ""},
                                                       {"  ", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_parakeet_text(in), out) << in;
}

TEST(ParakeetText, WordsAndSentenceSegments) {
  // A full stop closes a sentence even after an abbreviation, so "Dr." stands alone. The blank
  // piece at 0.08 does not open a segment: the second one starts at 0.16, with "Smith".
  const std::vector<std::string> pieces = {" Dr.", " ", " Smith", " came", ".", " \u2581Yes", "'s"};
  const std::vector<float> times = {0.0f, 0.08f, 0.16f, 0.24f, 0.24f, 0.32f, 0.40f};
  const auto segments = parakeet_segments(pieces, times);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].text, "Dr.");
  EXPECT_EQ(segments[1].text, "Smith came.");
  EXPECT_FLOAT_EQ(segments[1].start, 0.16f);
  EXPECT_FLOAT_EQ(segments[1].end, 0.32f);     // "." ends where the next token starts
  EXPECT_EQ(segments[2].text, "\u2581Yes's");  // one leading space removed, the marker kept
  EXPECT_FLOAT_EQ(segments[2].end, 0.45f);

  const TimedPiece marked[] = {{"\u2581Hi", 0, 1, false}, {"x", 1, 2, false}};
  const ParakeetWord word = build_parakeet_word(marked);
  // The marker comes first here and is dropped; in the segment above a space stood before it and
  // was removed instead.
  EXPECT_EQ(word.text, "Hix");
  EXPECT_EQ(word.pieces.size(), 2u);
  EXPECT_FLOAT_EQ(word.end, 2.0f);
}

}  // namespace
}  // namespace parlen::onnx

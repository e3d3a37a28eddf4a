/*
 * Covers the way from scores to finished text: greedy choice of token ids, lookup in a PieceTable,
 * joining of pieces and byte fallbacks, and tidying of spaces and apostrophes. Text is reached by
 * two routes, decode_token_ids straight from ids and pieces_to_text from a list of pieces. The
 * greedy tests use score rows whose winners are known beforehand.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/utf8.h"
#include "engines/decode/greedy_decode.h"
#include "engines/decode/text_pieces.h"

namespace parlen::onnx {
namespace {

TEST(ByteFallback, Pieces) {
  const std::pair<const char*, std::optional<uint8_t>> cases[] = {
      {"<0x0A>", 10},          {"<0x0a>", 10},           {"<0xff>", 255},
      {"<0x0A", std::nullopt}, {"<0xZZ>", std::nullopt}, {"<0x0A>>", std::nullopt},
      {"0x0A>", std::nullopt}};
  for (const auto& [piece, byte] : cases) EXPECT_EQ(parse_byte_fallback_piece(piece), byte) << piece;
}

TEST(DecodeTokenIds, SpecialBytesApostrophe) {
  const PieceTable table{{"<|en|>", " hello", "<0xE2>", "<0x82>", "<0xAC>", " '", "s", " ", "<unk>", "<pad>"},
                         std::nullopt};
  // Ids 2 to 4 give the bytes E2 82 AC, which form "€" only when joined before decoding. The
  // special pieces add nothing, id 99 lies beyond the table and is skipped, and the outer spaces
  // are trimmed.
  const std::vector<uint64_t> ids = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 99};
  EXPECT_EQ(decode_token_ids(table, ids), "hello€'s");
  // A lone continuation byte becomes U+FFFD instead of breaking the text.
  const std::vector<uint64_t> broken = {1, 3};
  EXPECT_EQ(decode_token_ids(table, broken), "hello\uFFFD");
}

TEST(PiecesToText, MarkerTrimApostrophe) {
  const PieceTable table{{" при", "вет", "<unk>", "\u2581I", "\u2581'm", ""}, std::nullopt};
  const std::vector<uint64_t> ids = {0, 1, 2, 7};
  EXPECT_EQ(pieces_to_text(ids_to_pieces(table, ids)), "привет");
  // The marker U+2581 turns into a space, giving " I 'm"; the leading space and the one before the
  // apostrophe then go.
  const std::vector<uint64_t> im = {3, 4, 5};
  EXPECT_EQ(ids_to_pieces(table, im).size(), 3u);  // empty pieces are kept
  EXPECT_EQ(pieces_to_text(ids_to_pieces(table, im)), "I'm");
  const std::vector<uint64_t> none = {2, 9};
  EXPECT_EQ(pieces_to_text(ids_to_pieces(table, none)), "");
}

TEST(Utf8, LossyAndTrim) {
  EXPECT_EQ(utf8_lossy("a\xF0\x9F\x98"
                       "b"),
            "a\uFFFDb");  // a truncated sequence is one U+FFFD
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\uFFFD\uFFFD");
  EXPECT_EQ(trim_unicode("\u3000 x y\u00a0\n"), "x y");
  EXPECT_EQ(remove_space_before_apostrophe("a ' ' b"), "a'' b");
}

// Each id must be below vocab, or its winning score would land in a later row or past the end.
std::vector<float> rows_with_argmax(const std::vector<uint64_t>& argmax, size_t vocab) {
  std::vector<float> scores(argmax.size() * vocab, -1.0f);
  for (size_t t = 0; t < argmax.size(); ++t) scores[t * vocab + argmax[t]] = 2.0f;
  return scores;
}

TEST(CtcGreedy, CollapsesRepeatsAcrossBlanks) {
  const auto scores = rows_with_argmax({5, 5, 0, 5, 7, 7}, 8);
  // Frames 0 and 1 merge into one 5, and the blank (0) at frame 2 lets the 5 at frame 3 count
  // anew. A token carries the frame where its run begins, so 7 has 4.
  EXPECT_EQ(ctc_greedy_decode(scores, 6, 8, 6, 0), (std::vector<TimedToken>{{5, 0}, {5, 3}, {7, 4}}));
  EXPECT_EQ(ctc_greedy_decode(scores, 6, 8, 3, 0), (std::vector<TimedToken>{{5, 0}}));
  // A length beyond the frames is clamped instead of reading past the scores.
  EXPECT_EQ(ctc_greedy_decode(scores, 6, 8, 60, 0).size(), 3u);
}

TEST(CtcGreedy, TiesAndNaN) {
  const std::vector<float> equal(4, 1.0f);
  // The earliest of equal scores wins here, and blank id 9 lies outside the four scores, so token
  // 0 is kept.
  EXPECT_EQ(ctc_greedy_decode(equal, 1, 4, 1, 9), (std::vector<TimedToken>{{0, 0}}));
  const std::vector<float> nan = {std::nanf(""), 1.0f, 3.0f, 3.0f};
  EXPECT_EQ(argmax_first(nan), 2u);
}

TEST(GreedyRepeatGuard, EndAndRepeatLimit) {
  GreedyRepeatGuard end{3, 8, std::nullopt, 0};
  const std::vector<float> three = {0, 0, 0, 1};
  EXPECT_FALSE(greedy_repeat_guard_step(end, three).proceed);

  // Eight steps on id 1 proceed; the ninth raises the count to 9, past the limit of 8, and stops
  // the loop.
  GreedyRepeatGuard guard{3, 8, std::nullopt, 0};
  const std::vector<float> one = {0, 1, 0, 0};
  int kept = 0;
  while (greedy_repeat_guard_step(guard, one).proceed) ++kept;
  EXPECT_EQ(kept, 8);
  EXPECT_EQ(guard.count, 9u);
}

}  // namespace
}  // namespace parlen::onnx

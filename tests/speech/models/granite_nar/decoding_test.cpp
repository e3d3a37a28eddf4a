// The host side of a granite NAR run: the encoder's attention tables, the layer captures, the
// stacked features, the speech-weighted BPE-CTC pooling, the text slots and their collapse.
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/mel_frontend.h"
#include "speech/models/granite_nar/decoding.h"
#include "speech/models/granite_nar/graphs.h"
#include "tests/speech/kit/log_capture.h"

namespace {

namespace nar = transcribe::granite_nar;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Entry (i, j) is i - j + 5, the query's distance from the key shifted so that it is never
// negative. With a block of 3 the first row reads 5, 4, 3 and the last 7, 6, 5, all within a table
// of 2 * 5 + 1 rows.
TEST(GraniteNarTables, AttentionDistancesIndexThePositionTable) {
  EXPECT_EQ(nar::attention_dists(3, 5), (std::vector<int32_t>{5, 4, 3, 6, 5, 4, 7, 6, 5}));
  EXPECT_TRUE(nar::attention_dists(0, 5).empty());
}

// Masks are block by block, row i for the query and column j for the key. Only the column decides:
// with 3 valid frames, column 3 is minus infinity in all four rows, the padded query's own row
// included.
TEST(GraniteNarTables, TheLastBlockMaskHidesPaddedKeys) {
  const std::vector<float> m = nar::last_block_mask(4, 3);
  ASSERT_EQ(m.size(), 16u);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      EXPECT_EQ(m[static_cast<size_t>(i * 4 + j)], j == 3 ? -kInf : 0.0f) << i << "," << j;
  // A full block needs no mask, and a count of 0 hides nothing either. Masking all four keys would
  // leave the softmax with nothing but minus infinities.
  for (int valid : {0, 4}) {
    const std::vector<float> open = nar::last_block_mask(4, valid);
    for (float v : open) EXPECT_EQ(v, 0.0f);
  }
  const std::vector<float> one = nar::last_block_mask(4, 1);
  EXPECT_EQ(one[0], 0.0f);
  EXPECT_EQ(one[1], -kInf);
}

// Positive entries count layers from 1 and negative ones from the end: of 4 layers, 1 gives 0 and
// -1 gives 3. Entry 0 also gives 0. Entry 5 gives 4, one past the last layer, so the result isn't
// clamped and the caller has to check the range.
TEST(GraniteNarTables, LayerEntriesResolveToLayers) {
  const std::pair<int32_t, int32_t> cases[] = {{-1, 3}, {1, 0}, {0, 0}, {4, 3}, {-4, 0}, {5, 4}};
  for (const auto& [entry, layer] : cases) EXPECT_EQ(nar::resolve_layer_index(entry, 4), layer) << entry;
}

TEST(GraniteNarFeatures, StacksFramesInPairs) {
  transcribe::MelFrontendConfig c;
  c.num_mels = 4;
  c.n_fft = 64;
  c.win_length = 64;
  c.hop_length = 16;
  c.pre_emphasis = 0.0f;
  c.normalize = "none";
  c.pad_mode = "constant";
  const transcribe::MelFrontend frontend(c);
  std::vector<float> samples(16 * 6, 0.0f);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.3f * static_cast<float>(i));
  std::vector<float> mel;
  int bins = 0, frames = 0;
  ASSERT_EQ(frontend.compute(samples.data(), samples.size(), mel, bins, frames, 1), TRANSCRIBE_OK);
  std::vector<float> rows;
  int32_t n = 0;
  ASSERT_EQ(nar::mel_stack_pairs(frontend, samples.data(), static_cast<int32_t>(samples.size()), 1, rows, n),
            TRANSCRIBE_OK);
  // Integer division: an odd last frame has no partner and is dropped.
  EXPECT_EQ(n, frames / 2);
  // The mel is stored bin by bin, so a bin's row length comes from the buffer size. Row r of the
  // stacked output holds the 4 bins of frame 2r, then the 4 bins of frame 2r + 1.
  const size_t stride = mel.size() / 4;
  for (int32_t r = 0; r < n; ++r)
    for (int b = 0; b < 4; ++b) {
      EXPECT_EQ(rows[static_cast<size_t>(r * 8 + b)], mel[static_cast<size_t>(b) * stride + 2 * r]);
      EXPECT_EQ(rows[static_cast<size_t>(r * 8 + 4 + b)], mel[static_cast<size_t>(b) * stride + 2 * r + 1]);
    }
  // Sample counts giving one, two and three frames.
  for (const auto& [count, want_status, want_rows] :
       std::vector<std::tuple<int32_t, transcribe_status, int32_t>>{
           {1, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0}, {16, TRANSCRIBE_OK, 1}, {32, TRANSCRIBE_OK, 1}}) {
    SCOPED_TRACE(count);
    // One frame makes no pair, which counts as an error and not as an empty result. As n still
    // holds the count of the previous call, this also checks that a failure sets it back to 0.
    EXPECT_EQ(nar::mel_stack_pairs(frontend, samples.data(), count, 1, rows, n), want_status);
    EXPECT_EQ(n, want_rows);
  }
  EXPECT_EQ(nar::mel_stack_pairs(frontend, nullptr, 10, 1, rows, n), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Logits of `classes` classes per frame with one class clearly best.
std::vector<float> one_best(const std::vector<int32_t>& best, int32_t classes) {
  // Row-major, a frame's classes side by side: with 8 classes, class 5 of frame 1 sits at index
  // 13. Classes other than the best stay at 0.
  std::vector<float> z(best.size() * static_cast<size_t>(classes), 0.0f);
  for (size_t t = 0; t < best.size(); ++t)
    z[t * static_cast<size_t>(classes) + static_cast<size_t>(best[t])] = 5.0f;
  return z;
}

TEST(GraniteNarBpeCtc, PoolsWindowsAndCollapses) {
  struct Case {
    const char* name;
    std::vector<int32_t> frame_best;  // one window per frame (W = 1)
    int32_t blank;
    std::vector<int32_t> ids;
  };
  // Repeats collapse before blanks are dropped, so 5, 5, blank, 5 gives two tokens. With blank 0,
  // class c stands for decoder id c - 1, hence 4 and 4. With another blank, classes are ids
  // already and class 0 is a real token.
  const std::vector<Case> cases = {
      {"blank_zero_shifts_down", {5, 5, 0, 5}, 0, {4, 4}},
      {"other_blank_keeps_ids", {5, 5, 7, 5}, 7, {5, 5}},
      {"class_zero_is_a_token_with_another_blank", {0, 7, 0}, 7, {0, 0}},
      {"all_blank", {0, 0, 0}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> z = one_best(c.frame_best, 8);
    const std::vector<float> imp(c.frame_best.size(), 1.0f);
    // The leftover 99 must be gone afterwards: the decoder replaces the contents of its output and
    // doesn't append, even when all frames are blank.
    std::vector<int32_t> out = {99};
    nar::bpe_ctc_decode(imp, z.data(), 8, static_cast<int32_t>(c.frame_best.size()), 1, c.blank, out);
    EXPECT_EQ(out, c.ids);
  }
}

TEST(GraniteNarBpeCtc, WeighsFramesByImportance) {
  // W = 2, N = 5: windows {0,1}, {2,3}, {4}.
  const std::vector<float> z = one_best({3, 4, 4, 3, 3}, 6);
  std::vector<int32_t> out;
  // The heavier frame settles a window: 0.9 against 0.1 picks class 3 in the first, 0.8 against
  // 0.2 picks it in the second. The single frame of the short last window decides alone. Blank 0
  // then turns class 3 into id 2.
  nar::bpe_ctc_decode({0.9f, 0.1f, 0.2f, 0.8f, 0.5f}, z.data(), 6, 5, 2, 0, out);
  EXPECT_EQ(out, (std::vector<int32_t>{2}));  // 3, 3, 3 collapse to one 3
  // A silent middle window acts as a blank: the last window repeats the first.
  nar::bpe_ctc_decode({0.9f, 0.1f, 0.0f, 0.0f, 0.5f}, z.data(), 6, 5, 2, 0, out);
  EXPECT_EQ(out, (std::vector<int32_t>{2, 2}));
  // A NaN weight spoils the window's total, and that window must act as a blank just like the
  // silent one, leaving its neighbours untouched.
  nar::bpe_ctc_decode({0.9f, 0.1f, NAN, 0.0f, 0.5f}, z.data(), 6, 5, 2, 0, out);
  EXPECT_EQ(out, (std::vector<int32_t>{2, 2}));
}

// A window of 0 frames, a head with a single class and an importance list shorter than the frame
// count each give an empty result. The last case is also logged.
TEST(GraniteNarBpeCtc, ProducesNothingFromDegenerateInput) {
  const std::vector<float> z = one_best({3, 3}, 6);
  std::vector<int32_t> out;
  nar::bpe_ctc_decode({1.0f, 1.0f}, z.data(), 6, 2, 0, 0, out);
  EXPECT_TRUE(out.empty());
  nar::bpe_ctc_decode({1.0f, 1.0f}, z.data(), 1, 2, 1, 0, out);
  EXPECT_TRUE(out.empty());
  speech_test::LogCapture log;
  nar::bpe_ctc_decode({1.0f}, z.data(), 6, 2, 1, 0, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.contains("granite_nar BPE CTC: importance has 1 entries, need >= 2"));
}

// Hypothesis tokens take the odd positions, with a slot token before, between and after them: n
// tokens need 2n + 1 slots, and at least 8 are made. Two tokens fill 5 and get 3 more slot tokens,
// four make 9, and none leaves 8 bare slots.
TEST(GraniteNarSlots, SpreadTheHypothesisBetweenSlotTokens) {
  const int32_t e = 2;
  std::vector<int32_t> slots;
  nar::make_text_slots({10, 11}, e, slots);
  EXPECT_EQ(slots, (std::vector<int32_t>{e, 10, e, 11, e, e, e, e}));
  nar::make_text_slots({10, 11, 12, 13}, e, slots);
  EXPECT_EQ(slots, (std::vector<int32_t>{e, 10, e, 11, e, 12, e, 13, e}));
  nar::make_text_slots({}, e, slots);
  EXPECT_EQ(slots, std::vector<int32_t>(8, e));
}

TEST(GraniteNarSlots, CollapseDropsSlotTokensAndRepeats) {
  const int32_t e = 0, a = 1, b = 2, vocab = 3;
  const std::vector<int32_t> best = {e, a, a, e, a, b};
  const std::vector<float> logits = one_best(best, vocab);
  std::vector<int32_t> out;
  // Repeats merge first and slot tokens go second, so the e between the second and third a keeps
  // them apart: e, a, a, e, a, b becomes a, a, b.
  nar::collapse_slot_logits(logits.data(), vocab, 6, e, out);
  EXPECT_EQ(out, (std::vector<int32_t>{a, a, b}));
  // Ties go to the first index; a one-class vocabulary always picks 0.
  const std::vector<float> flat(6, 1.0f);
  // The slot token is 2 here and 5 below, never 0, so the id 0 picked by the tie survives the
  // dropping of slot tokens.
  nar::collapse_slot_logits(flat.data(), 3, 2, 2, out);
  EXPECT_EQ(out, (std::vector<int32_t>{0}));
  nar::collapse_slot_logits(flat.data(), 1, 3, 5, out);
  EXPECT_EQ(out, (std::vector<int32_t>{0}));
}

}  // namespace

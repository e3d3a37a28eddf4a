// The host decoders along designed chains: CTC over given logits, RNN-T with a hand-made
// predictor and joint.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/models/gigaam/session.h"
#include "tests/speech/models/gigaam/loaded.h"

namespace {

using transcribe::gigaam::GigaamEmissions;
using transcribe::gigaam::GigaamHostHead;
using transcribe::gigaam::GigaamHParams;

// Identity weights: the logits of a frame are its encoder row.
void identity(std::vector<float>& w, std::vector<float>& b, int n) {
  w.assign(static_cast<size_t>(n) * n, 0.0f);
  for (int i = 0; i < n; ++i) w[static_cast<size_t>(i) * n + i] = 1.0f;
  b.assign(static_cast<size_t>(n), 0.0f);
}

// One-hot rows: `best` per frame gets `high`, the rest 0.
std::vector<float> rows_for(const std::vector<int>& best, int width, float high = 1.0f) {
  std::vector<float> rows(best.size() * static_cast<size_t>(width), 0.0f);
  for (size_t t = 0; t < best.size(); ++t)
    rows[t * static_cast<size_t>(width) + static_cast<size_t>(best[t])] = high;
  return rows;
}

TEST(GigaamCtcDecode, CollapsesRunsAndSplitsOnBlank) {
  GigaamHParams hp;
  hp.d_model = 4;
  hp.head_n_classes = 4;  // blank 3
  GigaamHostHead head;
  identity(head.ctc_w, head.ctc_b, 4);
  const std::vector<float> rows = rows_for({0, 0, 3, 0, 1, 1}, 4);
  GigaamEmissions e;
  ASSERT_EQ(transcribe::gigaam::gigaam_ctc_decode(head, hp, rows.data(), 6, e), TRANSCRIBE_OK);
  EXPECT_EQ(e.ids, (std::vector<int32_t>{0, 0, 1}));
  EXPECT_EQ(e.frames, (std::vector<int32_t>{0, 3, 4}));
  head.ctc_b.pop_back();
  EXPECT_EQ(transcribe::gigaam::gigaam_ctc_decode(head, hp, rows.data(), 6, e),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Three classes (0 "a", 1 "b", 2 blank), joint width 3 and one hidden unit: the encoder
// rows pass straight to the logits; the predictor, once it has seen "a", raises the blank
// logit by 10·h.
struct RnntSetup {
  GigaamHParams hp;
  GigaamHostHead head;
  explicit RnntSetup(float predictor_weight) {
    hp.head_is_ctc = false;
    hp.d_model = 3;
    hp.pred_hidden = 1;
    hp.pred_vocab = 3;
    hp.joint_hidden = 3;
    hp.joint_n_classes = 3;
    head.embed = {5.0f, 5.0f, 0.0f};
    // gates: input, forget, cell, output; the cell gate follows the input.
    head.lstm.push_back({{0.0f, 0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}, {10.0f, 0.0f, 0.0f, 10.0f}});
    identity(head.joint_enc_w, head.joint_enc_b, 3);
    head.joint_pred_w = {0.0f, 0.0f, predictor_weight};
    head.joint_pred_b = {0.0f, 0.0f, 0.0f};
    identity(head.joint_out_w, head.joint_out_b, 3);
  }
};

TEST(GigaamRnntDecode, PredictorSilencesARepeatedToken) {
  RnntSetup s(10.0f);
  // After one "a" the blank logit is ~7.6, after two ~9.05.
  const std::vector<float> rows = {3, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0};
  GigaamEmissions e;
  ASSERT_EQ(transcribe::gigaam::gigaam_rnnt_decode(s.head, s.hp, rows.data(), 4, 10, e), TRANSCRIBE_OK);
  EXPECT_EQ(e.ids, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(e.frames, (std::vector<int32_t>{0, 2}));
}

TEST(GigaamRnntDecode, AtMostTenSymbolsPerFrame) {
  RnntSetup s(0.0f);  // the predictor never votes for blank
  const std::vector<float> rows = rows_for({1, 1}, 3, 5.0f);
  GigaamEmissions e;
  ASSERT_EQ(transcribe::gigaam::gigaam_rnnt_decode(s.head, s.hp, rows.data(), 2, 10, e), TRANSCRIBE_OK);
  EXPECT_EQ(e.ids, std::vector<int32_t>(20, 1));
  EXPECT_EQ(std::count(e.frames.begin(), e.frames.end(), 0), 10);
  EXPECT_EQ(std::count(e.frames.begin(), e.frames.end(), 1), 10);
}

TEST(GigaamRnntDecode, PureBlankEmitsNothing) {
  RnntSetup s(10.0f);
  const std::vector<float> rows = rows_for(std::vector<int>(33, 2), 3);
  GigaamEmissions e;
  ASSERT_EQ(transcribe::gigaam::gigaam_rnnt_decode(s.head, s.hp, rows.data(), 33, 10, e), TRANSCRIBE_OK);
  EXPECT_TRUE(e.ids.empty());
}

TEST(GigaamDecodeUtterance, TokensTimesAndTexts) {
  gigaam_test::TinyGigaam m;
  gigaam_test::LoadedGigaam loaded(m);
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  // Replace the model's head by identity weights over the first six channels.
  auto& model = const_cast<transcribe::gigaam::GigaamModel&>(loaded.gm());
  model.head.ctc_w.assign(16 * 6, 0.0f);
  for (int k = 0; k < 6; ++k) model.head.ctc_w[static_cast<size_t>(k) * 16 + k] = 1.0f;
  model.head.ctc_b.assign(6, 0.0f);
  std::vector<int> best(13, 5);
  best[0] = 0;   // "▁a"
  best[1] = 1;   // "b"
  best[12] = 3;  // "▁d"
  std::vector<float> rows(13 * 16, 0.0f);
  for (size_t t = 0; t < best.size(); ++t) rows[t * 16 + static_cast<size_t>(best[t])] = 1.0f;
  auto& s = loaded.gs();
  ASSERT_EQ(transcribe::gigaam::gigaam_decode_utterance(s, model, rows.data(), 13, 16, -1), TRANSCRIBE_OK);
  EXPECT_EQ(s.raw_text, " ab d");
  EXPECT_EQ(s.text, "ab d");
  ASSERT_EQ(s.tokens.size(), 3u);
  EXPECT_EQ(s.tokens[2].t0_ms, 480);
  EXPECT_EQ(s.tokens[2].t1_ms, 520);
  EXPECT_EQ(s.tokens[2].text,
            "\xE2\x96\x81"
            "d");
  EXPECT_EQ(s.timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
  EXPECT_TRUE(s.valid);
}

}  // namespace

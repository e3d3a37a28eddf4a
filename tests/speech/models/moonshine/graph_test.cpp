// The encoder and decoder graphs against the plain double-precision reference of the same
// tiny network. Frames agree within 2e-3, log-probabilities within 5e-3.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/host_copy.h"
#include "speech/core/session_graph.h"
#include "speech/models/moonshine/graphs.h"
#include "speech/models/moonshine/run_support.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/moonshine/loaded.h"
#include "tests/speech/models/moonshine/reference.h"

namespace {

using moonshine_test::LoadedMoonshine;
using moonshine_test::Matrix;
using moonshine_test::TinyMoonshine;
namespace ms = transcribe::moonshine;

constexpr double kFrameTolerance = 2e-3;
constexpr double kLogitTolerance = 5e-3;

// 895 samples are the least that give a frame: (895 - 127) / 64 + 1 = 13, (13 - 7) / 3 + 1 = 3, (3
// - 3) / 2 + 1 = 1. With 894 the first stage gives 12, the second 2, and a kernel of 3 no longer
// fits. One second goes 249, 81, 40.
TEST(MoonshineFrames, CountFollowsTheStem) {
  ms::MoonshineHParams hp;
  hp.conv_kernel_sizes = {127, 7, 3};
  hp.conv_strides = {64, 3, 2};
  EXPECT_EQ(ms::encoder_frames(hp, 894), 0);
  EXPECT_EQ(ms::encoder_frames(hp, 895), 1);
  EXPECT_EQ(ms::encoder_frames(hp, 16000), 40);
}

struct EncoderCase {
  const char* name;
  bool flash;
  int pad_multiple;
  int conv_type;
  int matrix_type;
  double tolerance;
};

class MoonshineEncoderGraph : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(MoonshineEncoderGraph, MatchesTheReference) {
  const EncoderCase& c = GetParam();
  TinyMoonshine m;
  m.pad_head_multiple = c.pad_multiple;
  m.conv_type = c.conv_type;
  m.matrix_type = c.matrix_type;
  LoadedMoonshine loaded(m);
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  // The switch is set on the open session, after loading, so the case decides the attention path
  // and not the default picked at session start.
  loaded.mss().encoder_use_flash = c.flash;
  const std::vector<float> audio = moonshine_test::test_audio(1603);
  ms::EncoderPass pass;
  ASSERT_EQ(ms::encode_utterance(loaded.mss(), loaded.ms(), audio.data(), 1603, false, pass), TRANSCRIBE_OK);
  const Matrix want = moonshine_test::reference_encoder(loaded.ms(), audio);
  ASSERT_EQ(pass.T_enc, 99);
  ASSERT_EQ(want.size(), 99u);
  const size_t d = want[0].size();
  ASSERT_EQ(pass.frames.size(), want.size() * d);
  // Frames lie one after another, so channel i of frame t is at t * d + i. The fatal assertion
  // stops at the first difference instead of listing them all.
  for (size_t t = 0; t < want.size(); ++t)
    for (size_t i = 0; i < d; ++i)
      ASSERT_NEAR(pass.frames[t * d + i], want[t][i], c.tolerance) << t << "," << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MoonshineEncoderGraph,
    ::testing::Values(EncoderCase{"Flash", true, 0, GGML_TYPE_F32, GGML_TYPE_F32, kFrameTolerance},
                      EncoderCase{"Unfused", false, 0, GGML_TYPE_F32, GGML_TYPE_F32, kFrameTolerance},
                      EncoderCase{"FlashPadded", true, 16, GGML_TYPE_F32, GGML_TYPE_F32, kFrameTolerance},
                      EncoderCase{"UnfusedPadded", false, 16, GGML_TYPE_F32, GGML_TYPE_F32, kFrameTolerance},
                      EncoderCase{"HalfWeights", true, 0, GGML_TYPE_F16, GGML_TYPE_F16, 3e-2}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(MoonshineEncoderGraph, TooShortInputIsRefused) {
  LoadedMoonshine loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  // The capture must be in place before the run, or the error line would be missed.
  speech_test::LogCapture log;
  const std::vector<float> audio(12, 0.1f);
  // The caller's input is short, not the model file broken: an invalid argument.
  EXPECT_EQ(transcribe_run(loaded.session, audio.data(), 12, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("moonshine encoder: input too short (n_samples=12 produces T_enc<=0)",
                           TRANSCRIBE_LOG_ERROR));
}

// After a run the cache holds the utterance's cross keys and values; decoder graphs built on
// it are compared with the reference decoder over the same frames.
class MoonshineDecoderGraph : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    TinyMoonshine m;
    m.pad_head_multiple = 16;
    loaded_ = std::make_unique<LoadedMoonshine>(m);
    ASSERT_EQ(loaded_->status, TRANSCRIBE_OK);
    audio_ = moonshine_test::test_audio(1603);
    const transcribe_status st = transcribe_run(loaded_->session, audio_.data(), 1603, nullptr);
    // A truncated transcript is accepted too: the tests use the cached cross keys and values, not
    // the text.
    ASSERT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
    // The expected logits are computed from these reference frames, while the graph reads the
    // cache filled from the encoder's own frames, so a decoder comparison also carries the
    // encoder's small error.
    frames_ = moonshine_test::reference_encoder(loaded_->ms(), audio_);
  }

  // Log-probabilities [n][V] of `tokens` at positions n_past ...
  std::vector<float> decode(const std::vector<int32_t>& tokens, int32_t n_past) {
    auto& s = loaded_->mss();
    // Fatal assertions need a function returning void, so the checks here are non-fatal and a
    // missing graph returns an empty vector, which the tests against the reference catch by its
    // size.
    EXPECT_TRUE(ms::reset_compute_ctx(s, 4u << 20));
    EXPECT_TRUE(transcribe::ensure_scheduler(s, loaded_->ms().selection,
                                             ms::kLargeGraphSchedulerNodes));  // a finished run releases it
    const int32_t n = static_cast<int32_t>(tokens.size());
    const ms::MoonshineDecoderGraph g =
        ms::build_decoder_kv_graph(s.graph_ctx, loaded_->ms().weights, loaded_->ms().hparams, s.kv, n, n_past,
                                   s.T_enc, false, GetParam());
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    EXPECT_TRUE(transcribe::allocate_graph(s, g.graph));
    std::vector<int32_t> positions(tokens.size());
    // Positions are absolute: two tokens after n_past = 3 get 3 and 4.
    for (int32_t i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = n_past + i;
    ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
    if (g.causal_mask != nullptr) {
      const int32_t n_kv = n_past + n;
      // Row q is the query and column k the cached position; zero lets it through and minus
      // infinity shuts it out. With n_past = 1 and n = 2, row 0 is 0, 0, -inf and row 1 is 0, 0,
      // 0.
      std::vector<float> mask(static_cast<size_t>(n_kv * n), -INFINITY);
      for (int32_t q = 0; q < n; ++q)
        for (int32_t k = 0; k <= n_past + q; ++k) mask[static_cast<size_t>(q * n_kv + k)] = 0.0f;
      ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    EXPECT_TRUE(ms::compute(s, g.graph));
    return speech_test::read(g.output);
  }

  // The graph returns log-probabilities and the reference raw logits, so the latter are normalised
  // before comparing. Subtracting the largest first keeps the exponents at or below zero, so exp
  // cannot overflow; logits must not be empty.
  static std::vector<double> log_softmax(const std::vector<double>& logits) {
    const double top = *std::max_element(logits.begin(), logits.end());
    double sum = 0.0;
    for (double v : logits) sum += std::exp(v - top);
    std::vector<double> out;
    for (double v : logits) out.push_back(v - top - std::log(sum));
    return out;
  }

  std::unique_ptr<LoadedMoonshine> loaded_;
  std::vector<float> audio_;
  Matrix frames_;
};

TEST_P(MoonshineDecoderGraph, TokensAtOnceMatchTheReference) {
  const std::vector<int32_t> tokens = {moonshine_test::kStart, 5, 7};
  const std::vector<float> got = decode(tokens, 0);
  const Matrix want = moonshine_test::reference_logits(loaded_->ms(), frames_, tokens);
  const size_t V = moonshine_test::kVocab;
  ASSERT_EQ(got.size(), tokens.size() * V);
  for (size_t p = 0; p < tokens.size(); ++p) {
    const std::vector<double> lp = log_softmax(want[p]);
    for (size_t v = 0; v < V; ++v) EXPECT_NEAR(got[p * V + v], lp[v], kLogitTolerance) << p << "," << v;
  }
}

// The calls must go in order: each adds its token's keys and values to the self-attention cache,
// which the later calls read. The reference runs over the whole sequence once, and since the
// decoder is causal its row p is the right answer after tokens 0 to p.
TEST_P(MoonshineDecoderGraph, OneTokenAtATimeMatchesTheReference) {
  const std::vector<int32_t> tokens = {moonshine_test::kStart, 4, 8, 3};
  const Matrix want = moonshine_test::reference_logits(loaded_->ms(), frames_, tokens);
  const size_t V = moonshine_test::kVocab;
  for (size_t p = 0; p < tokens.size(); ++p) {
    const std::vector<float> got = decode({tokens[p]}, static_cast<int32_t>(p));
    ASSERT_EQ(got.size(), V);
    const std::vector<double> lp = log_softmax(want[p]);
    for (size_t v = 0; v < V; ++v) EXPECT_NEAR(got[v], lp[v], kLogitTolerance) << p << "," << v;
  }
}

TEST_P(MoonshineDecoderGraph, StepGraphAgreesWithTheDecoderGraph) {
  const std::vector<int32_t> tokens = {moonshine_test::kStart, 6, 9, 4};
  // Fills cache positions 0 to 2; the decode below then handles position 3 and gives the expected
  // token.
  for (size_t p = 0; p + 1 < tokens.size(); ++p) decode({tokens[p]}, static_cast<int32_t>(p));
  const std::vector<float> last = decode({tokens[3]}, 3);
  const int32_t want = transcribe::host_argmax(last);

  auto& s = loaded_->mss();
  ASSERT_TRUE(ms::reset_compute_ctx(s, 8u << 20));
  ASSERT_TRUE(transcribe::ensure_scheduler(s, loaded_->ms().selection, ms::kLargeGraphSchedulerNodes));
  const ms::MoonshineStepGraph g = ms::build_step_graph(s.graph_ctx, loaded_->ms().weights,
                                                        loaded_->ms().hparams, s.kv, 8, s.T_enc, GetParam());
  ASSERT_NE(g.graph, nullptr);
  ASSERT_TRUE(transcribe::allocate_graph(s, g.graph));
  // The step graph has a fixed width of 8 cache positions instead of n_past + n, so the unused
  // ones must be masked. Positions 0 to 3 are open, the current one included, and the values are
  // written as half floats to fit the tensor.
  std::vector<ggml_fp16_t> mask(8, ggml_fp32_to_fp16(-INFINITY));
  for (int i = 0; i <= 3; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  const int32_t token = tokens[3];
  const int32_t pos = 3;
  // The step repeats position 3 with the same token on the same past, so its result must equal
  // that of decode.
  const int64_t row = 3;
  ggml_backend_tensor_set(g.token_id, &token, 0, sizeof token);
  ggml_backend_tensor_set(g.pos_id, &pos, 0, sizeof pos);
  ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ASSERT_TRUE(ms::compute(s, g.graph));
  int32_t got = -1;
  ggml_backend_tensor_get(g.argmax, &got, 0, sizeof got);
  EXPECT_EQ(got, want);
  const Matrix ref = moonshine_test::reference_logits(loaded_->ms(), frames_, tokens);
  EXPECT_EQ(got, std::max_element(ref[3].begin(), ref[3].end()) - ref[3].begin());
}

TEST_P(MoonshineDecoderGraph, PositionsBeyondTheCacheAreRefused) {
  auto& s = loaded_->mss();
  ASSERT_TRUE(ms::reset_compute_ctx(s, 4u << 20));
  const auto& w = loaded_->ms().weights;
  const auto& hp = loaded_->ms().hparams;
  // The last slot, n_ctx - 1, still builds; one token at n_ctx would end past the cache and yields
  // a null graph. The graphs are built here but not computed, so no scheduler is set up.
  EXPECT_NE(ms::build_decoder_kv_graph(s.graph_ctx, w, hp, s.kv, 1, s.kv.n_ctx - 1, s.T_enc, true, GetParam())
                .graph,
            nullptr);
  EXPECT_EQ(
      ms::build_decoder_kv_graph(s.graph_ctx, w, hp, s.kv, 1, s.kv.n_ctx, s.T_enc, true, GetParam()).graph,
      nullptr);
  EXPECT_EQ(ms::build_step_graph(s.graph_ctx, w, hp, s.kv, s.kv.n_ctx + 1, s.T_enc, GetParam()).graph,
            nullptr);
}

// The parameter selects flash attention in the builders, so the decoder tests run once per path.
INSTANTIATE_TEST_SUITE_P(Attention, MoonshineDecoderGraph, ::testing::Values(true, false),
                         [](const auto& test_case) {
                           return std::string(test_case.param ? "Flash" : "Unfused");
                         });

}  // namespace

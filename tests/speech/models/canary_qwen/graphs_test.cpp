// The canary_qwen graphs against plain double-precision references of the same tiny
// network (differences relative to the reference's largest value): the encoder with its
// projection, with F32 and F16 convolution kernels; the relative-position table; the
// prompt prefill's logits with the audio spliced in; and the step graph, which must
// follow the reference's greedy chain. The builders' refusals come last.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/conformer.h"
#include "speech/models/canary_qwen/decoder_graphs.h"
#include "speech/models/canary_qwen/encoder_graph.h"
#include "speech/models/canary_qwen/run.h"
#include "tests/speech/kit/audio_prompts.h"
#include "tests/speech/kit/batched_cache.h"
#include "tests/speech/kit/case_name.h"
#include "tests/speech/kit/encdec_reference.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/reference_ops.h"
#include "tests/speech/models/canary_qwen/loaded.h"
#include "tests/speech/models/canary_qwen/qwen_reference.h"

namespace {

using canary_qwen_test::Loaded;
using canary_qwen_test::TinyCanaryQwen;
using transcribe::canary_qwen::CanaryQwenModel;
using transcribe::canary_qwen::CanaryQwenSession;
namespace cq = transcribe::canary_qwen;

// Runs the model's own frontend, so the graph and the reference start from the same mel values.
// The checks here and in the other helpers are EXPECT, since gtest's ASSERT macros need a function
// that returns void.
std::vector<float> features(const CanaryQwenModel& m, double seconds, int& frames) {
  std::vector<float> mel;
  int bands = 0;
  const std::vector<float> audio = canary_qwen_test::test_audio(seconds);
  EXPECT_EQ(m.frontend->compute(audio.data(), audio.size(), mel, bands, frames, 1), TRANSCRIBE_OK);
  EXPECT_EQ(bands, 128);
  return mel;
}

// Returns the projected frames, one row of the decoder's width each, and their number in T. The
// measured time is dropped.
std::vector<float> encode(CanaryQwenSession& s, const CanaryQwenModel& m, const std::vector<float>& mel,
                          int frames, int32_t& T) {
  std::vector<float> out;
  int64_t us = 0;
  EXPECT_EQ(cq::encode_utterance(s, m, mel, frames, true, out, T, us), TRANSCRIBE_OK);
  return out;
}

// One encoder shape with the kernel type, the audio length and the largest relative difference
// allowed.
struct EncoderCase {
  const char* name;
  int conv_type;
  int enc_layers;
  double seconds;
  double tolerance;
};

class CanaryQwenEncoderGraphTest : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(CanaryQwenEncoderGraphTest, MatchesTheReference) {
  const EncoderCase& c = GetParam();
  TinyCanaryQwen m;
  m.conv_type = c.conv_type;
  m.enc_layers = c.enc_layers;
  m.random_decoder = true;
  Loaded l(m);
  int frames = 0;
  const std::vector<float> mel = features(l.model(), c.seconds, frames);
  int32_t T = 0;
  const std::vector<float> got = encode(l.session(), l.model(), mel, frames, T);
  // The frame count predicted from the mel length must be the one the graph produced; prompts are
  // laid out by this number.
  EXPECT_EQ(T, cq::encoder_frames(frames));
  const CanaryQwenModel& model = l.model();
  // The reference reads the weights of the loaded model, so both sides compute from the same
  // stored numbers, and a difference comes from the arithmetic and not from the file.
  speech_test::Rows x =
      speech_test::reference_conformer_encoder(model.weights.pre_encode, model.weights.enc_layers,
                                               cq::conformer_dims(model.hparams), 128, mel, frames);
  // The second half of the reference: the projection from the encoder's width to the decoder's,
  // which the graph already includes in its output.
  x = speech_test::reference_linear(x, model.hparams.enc_d_model, model.hparams.hidden_size,
                                    model.weights.proj_w, model.weights.proj_b);
  EXPECT_LT(speech_test::ref::max_relative_difference(got, x), c.tolerance);
}

// The case without layers leaves just the subsampling and the projection, so a failure there rules
// out the conformer blocks. The other two change the kernel type and the depth.
INSTANTIATE_TEST_SUITE_P(Cases, CanaryQwenEncoderGraphTest,
                         ::testing::Values(EncoderCase{"f32_two_layers", GGML_TYPE_F32, 2, 0.7, 2e-3},
                                           EncoderCase{"f16_conv_three_layers", GGML_TYPE_F16, 3, 0.9, 2e-3},
                                           EncoderCase{"no_layers", GGML_TYPE_F32, 0, 0.5, 2e-3}),
                         speech_test::CaseName());

TEST(CanaryQwenRelPosTable, SinesAndCosinesOfTheRelativeDistances) {
  std::vector<float> table, inv;
  // A single frame has one relative distance, 0, so both pairs of columns read sin 0 = 0 and cos 0
  // = 1.
  cq::rel_pos_table(table, inv, 4, 1);
  EXPECT_EQ(table, (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
  // Three frames have the 2 * 3 - 1 = 5 distances from 2 down to -2, one row each, which makes 25
  // values at width 5.
  cq::rel_pos_table(table, inv, 5, 3);  // odd width: the last column stays 0
  ASSERT_EQ(table.size(), 25u);
  for (int r = 0; r < 5; ++r) {
    // Row 0 is distance 2 and row 4 is distance -2. The constant 9.2103405 is ln 10000, so the
    // second pair of columns turns slower by 10000^(-2/5), about 0.025: in row 0 its angle is
    // about 0.05 instead of 2.
    const double p = 2 - r;
    EXPECT_NEAR(table[r * 5 + 0], std::sin(p), 1e-6);
    EXPECT_NEAR(table[r * 5 + 1], std::cos(p), 1e-6);
    EXPECT_NEAR(table[r * 5 + 2], std::sin(p * std::exp(-9.2103405 * 2 / 5)), 1e-6);
    EXPECT_NEAR(table[r * 5 + 3], std::cos(p * std::exp(-9.2103405 * 2 / 5)), 1e-6);
    EXPECT_EQ(table[r * 5 + 4], 0.0f);
  }
}

// Embedding rows of the prompt with the audio frames at the placeholder positions.
canary_qwen_test::Rows spliced_rows(const CanaryQwenModel& m, const std::vector<int32_t>& prompt,
                                    const std::vector<float>& audio, int32_t T_audio) {
  const int64_t H = m.hparams.hidden_size;
  canary_qwen_test::Rows x = canary_qwen_test::reference_embeddings(m.weights, H, prompt);
  // Frame a replaces the row at prefix + a. The rows before and after the audio keep the
  // embeddings of their prompt tokens.
  const size_t prefix = m.prompt_prefix.size();
  for (int32_t a = 0; a < T_audio; ++a)
    for (int64_t i = 0; i < H; ++i) x[(prefix + a) * H + i] = audio[static_cast<size_t>(a * H + i)];
  return x;
}

// Greedy ids from the prefill and `steps` step-graph executions.
// Positions 0 .. T-1 and the causal mask of a T-token prefill into its graph.
std::vector<int32_t> graph_greedy(CanaryQwenSession& s, const CanaryQwenModel& m,
                                  const std::vector<int32_t>& prompt, const std::vector<float>& audio,
                                  int32_t T_audio, int steps, bool flash, std::vector<float>* first_logits) {
  // Prefills the cache with the whole prompt, takes the first id from its logits, then lets one
  // step graph extend the chain. The result has steps + 1 ids. The session must already have a
  // scheduler, which here comes from encoding the audio first.
  const int32_t T = static_cast<int32_t>(prompt.size());
  EXPECT_EQ(cq::new_compute_ctx(s, 32), TRANSCRIBE_OK);
  const cq::CanaryQwenPrefillGraph g = cq::build_prefill_graph(
      s.graph_ctx, m.weights, m.hparams, s.kv, T, T_audio, static_cast<int32_t>(m.prompt_prefix.size()),
      static_cast<int32_t>(m.prompt_suffix.size()), flash, true);
  EXPECT_NE(g.graph, nullptr);
  // EXPECT does not stop the function, so a refused graph has to be left here before its tensors
  // are touched.
  if (g.graph == nullptr) return {};
  EXPECT_TRUE(cq::allocate_graph(s, g.graph));
  ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  // The size comes from the graph's tensor, so `audio` must hold at least T_audio rows of the
  // decoder's width.
  ggml_backend_tensor_set(g.audio_in, audio.data(), 0, ggml_nbytes(g.audio_in));
  speech_test::upload_positions_and_causal_mask(g, T);
  EXPECT_EQ(cq::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
  // Copied to host memory now, because the step graph below is built in a new compute context.
  const std::vector<float> logits = speech_test::read(g.logits);
  if (first_logits != nullptr) *first_logits = logits;
  std::vector<int32_t> out = {
      static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin())};
  // The step graph spans the whole cache instead of the part filled so far. Its shape then does
  // not depend on the position, and the same graph can be run again for each token.
  const int32_t n_kv = s.kv.n_ctx;
  EXPECT_EQ(cq::new_compute_ctx(s, 16), TRANSCRIBE_OK);
  const cq::CanaryQwenStepGraph st =
      cq::build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, n_kv, flash);
  EXPECT_NE(st.graph, nullptr);
  if (st.graph == nullptr) return out;
  EXPECT_TRUE(cq::allocate_graph(s, st.graph));
  for (int i = 0; i < steps; ++i) {
    // The prefill filled positions 0 to T - 1, so step i writes the latest id at T + i. Skipping
    // or repeating a position would leave a gap in the cache or overwrite an entry.
    speech_test::upload_step(st, out.back(), T + i, n_kv);
    EXPECT_EQ(cq::compute_graph(s, st.graph), GGML_STATUS_SUCCESS);
    out.push_back(speech_test::read_argmax(st.argmax));
  }
  return out;
}

TEST(CanaryQwenDecoderGraph, PrefillAndStepsFollowTheReference) {
  for (const bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "soft-max");
    TinyCanaryQwen m;
    m.random_decoder = true;
    // The attention kind is set twice, for the loaded session here and for the graph builders
    // through graph_greedy, and the two must match.
    Loaded l(m, flash ? TRANSCRIBE_FLASH_ON : TRANSCRIBE_FLASH_OFF);
    const CanaryQwenModel& model = l.model();
    int frames = 0;
    const std::vector<float> mel = features(model, 0.5, frames);
    int32_t T_audio = 0;
    const std::vector<float> audio = encode(l.session(), model, mel, frames, T_audio);
    // The prompt holds one placeholder per audio frame, so the audio has to be encoded before the
    // prompt can be assembled.
    const std::vector<int32_t> prompt = cq::assemble_prompt(model, T_audio);
    std::vector<float> logits;
    const int steps = 5;
    const std::vector<int32_t> got =
        graph_greedy(l.session(), model, prompt, audio, T_audio, steps, flash, &logits);
    canary_qwen_test::Rows x = spliced_rows(model, prompt, audio, T_audio);
    // Flash attention is held to a wider bound, 2e-2 against 1e-3 for soft-max. The ids below must
    // be equal in both cases.
    EXPECT_LT(speech_test::ref::max_relative_difference(
                  logits, canary_qwen_test::reference_last_logits(model.weights, model.hparams, x)),
              flash ? 2e-2 : 1e-3);
    // The reference's own greedy chain, fed back one token at a time.
    std::vector<int32_t> want;
    const int64_t H = model.hparams.hidden_size;
    // Six picks for 5 steps, since the first one belongs to the prefill. The reference has no
    // cache: it recomputes the whole sequence for each pick, so a step graph that reads or writes
    // the wrong cache entry shows up as a different id.
    for (int i = 0; i <= steps; ++i) {
      const std::vector<double> ref =
          canary_qwen_test::reference_last_logits(model.weights, model.hparams, x);
      want.push_back(static_cast<int32_t>(std::max_element(ref.begin(), ref.end()) - ref.begin()));
      const canary_qwen_test::Rows e =
          canary_qwen_test::reference_embeddings(model.weights, H, {want.back()});
      // The chosen token joins the sequence as one more embedding row, which is what the step
      // graph gets by its id.
      x.insert(x.end(), e.begin(), e.end());
    }
    EXPECT_EQ(got, want);
  }
}

TEST(CanaryQwenDecoderGraph, ZeroAudioFramesUseTheTokenRowsAlone) {
  TinyCanaryQwen m;
  m.random_decoder = true;
  Loaded l(m);
  CanaryQwenSession& s = l.session();
  const CanaryQwenModel& model = l.model();
  // With no audio frames the prompt is the prefix followed directly by the suffix, and the
  // reference needs no splicing.
  const std::vector<int32_t> prompt = cq::assemble_prompt(model, 0);
  const int32_t T = static_cast<int32_t>(prompt.size());
  ASSERT_EQ(cq::new_compute_ctx(s, 32), TRANSCRIBE_OK);
  const cq::CanaryQwenPrefillGraph g = cq::build_prefill_graph(
      s.graph_ctx, model.weights, model.hparams, s.kv, T, 0, static_cast<int32_t>(model.prompt_prefix.size()),
      static_cast<int32_t>(model.prompt_suffix.size()), false, false);
  ASSERT_NE(g.graph, nullptr);
  // Without frames the graph has no audio input, so nothing may be uploaded to it.
  EXPECT_EQ(g.audio_in, nullptr);
  // The other decoder test has encoded audio by this point. Here nothing has run in the session
  // yet, so the scheduler is made explicitly before the graph is allocated.
  ASSERT_TRUE(cq::ensure_scheduler(s, model));
  ASSERT_TRUE(cq::allocate_graph(s, g.graph));
  ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  speech_test::upload_positions_and_causal_mask(g, T);
  ASSERT_EQ(cq::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
  const std::vector<float> logits = speech_test::read(g.logits);
  const canary_qwen_test::Rows x =
      canary_qwen_test::reference_embeddings(model.weights, model.hparams.hidden_size, prompt);
  EXPECT_LT(speech_test::ref::max_relative_difference(
                logits, canary_qwen_test::reference_last_logits(model.weights, model.hparams, x)),
            1e-3);
}

TEST(CanaryQwenDecoderGraph, BuildersRefuseBadGeometry) {
  TinyCanaryQwen m;
  Loaded l(m);
  CanaryQwenSession& s = l.session();
  const CanaryQwenModel& model = l.model();
  speech_test::LogCapture log;
  // The graphs of this test are built one after another in this one context and are neither
  // allocated nor computed; what counts is whether a builder returns a graph.
  ASSERT_EQ(cq::new_compute_ctx(s, 96), TRANSCRIBE_OK);
  // 7 + 125 + 6 = 138, one more than the 137 given. The next call differs in that number alone and
  // is accepted.
  EXPECT_EQ(
      cq::build_prefill_graph(s.graph_ctx, model.weights, model.hparams, s.kv, 137, 125, 7, 6, true, true)
          .graph,
      nullptr);
  EXPECT_TRUE(
      log.contains("canary_qwen decoder: prefix_len(7) + T_audio(125) + suffix_len(6) != T_prompt(137)"));
  EXPECT_NE(
      cq::build_prefill_graph(s.graph_ctx, model.weights, model.hparams, s.kv, 138, 125, 7, 6, true, true)
          .graph,
      nullptr);
  const int32_t cap = s.kv.n_ctx;
  // A prompt that exactly fills the cache is still accepted. It is passed as prefix alone, so that
  // the lengths add up without audio.
  EXPECT_NE(
      cq::build_prefill_graph(s.graph_ctx, model.weights, model.hparams, s.kv, cap, 0, cap, 0, true, true)
          .graph,
      nullptr);
  // The prefix grows along with the prompt, so the sum still holds and the refusal can come from
  // the capacity alone: 2049 against 2048.
  EXPECT_EQ(cq::build_prefill_graph(s.graph_ctx, model.weights, model.hparams, s.kv, cap + 1, 0, cap + 1, 0,
                                    true, true)
                .graph,
            nullptr);
  EXPECT_TRUE(log.contains("canary_qwen decoder: T_prompt=2049 exceeds kv_cache.n_ctx=2048"));
  // The step graph has the same upper bound for the cache length it covers.
  EXPECT_EQ(cq::build_step_graph(s.graph_ctx, model.weights, model.hparams, s.kv, cap + 1, true).graph,
            nullptr);
  EXPECT_TRUE(log.contains("canary_qwen step: max_n_kv=2049 exceeds kv_cache.n_ctx=2048"));
  // The batched builders need flash attention and a batched cache of the same batch size.
  transcribe::causal_lm::KvCache batched;
  ASSERT_TRUE(speech_test::init_batched_cache(batched, model, 64, 2, 1));
  // Like the accepted call further down except for the flash flag.
  EXPECT_EQ(
      cq::build_prefill_graph_batched(s.graph_ctx, model.weights, model.hparams, batched, 8, 2, 2, false)
          .graph,
      nullptr);
  // Here flash is on, but the batch size is 3 while the cache was made for 2.
  EXPECT_EQ(cq::build_prefill_graph_batched(s.graph_ctx, model.weights, model.hparams, batched, 8, 2, 3, true)
                .graph,
            nullptr);
  EXPECT_NE(cq::build_prefill_graph_batched(s.graph_ctx, model.weights, model.hparams, batched, 8, 2, 2, true)
                .graph,
            nullptr);
  // The length of 64 and the batch of 2 both fit the cache, which leaves the flash flag as the
  // reason for the refusal.
  EXPECT_EQ(
      cq::build_step_graph_batched(s.graph_ctx, model.weights, model.hparams, batched, 64, 2, false).graph,
      nullptr);
  EXPECT_TRUE(log.contains("canary_qwen prefill(batched): invalid arg"));
  EXPECT_TRUE(log.contains("canary_qwen step(batched): invalid arg"));
  // This cache belongs to the test and not to the session, so it is released by hand. The checks
  // since its creation are EXPECT, so a failed one still gets here.
  transcribe::causal_lm::kv_free(batched);
}

}  // namespace

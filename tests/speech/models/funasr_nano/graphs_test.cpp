// The funasr_nano graphs against plain double-precision references of the same tiny
// network (differences relative to the reference's largest value): the SAN-M encoder and
// the adaptor, with F32 and F16 matrices; the prompt prefill's logits with the audio
// spliced in, with and without the last-row shortcut; and the step graph after it. The
// encoder's named taps and the builders' refusals come last.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/causal_lm.h"
#include "speech/core/fbank_frontend.h"
#include "speech/models/funasr_nano/decoder_graphs.h"
#include "speech/models/funasr_nano/encoder_graph.h"
#include "speech/models/funasr_nano/prompt.h"
#include "speech/models/funasr_nano/run.h"
#include "tests/speech/kit/audio_prompts.h"
#include "tests/speech/kit/case_name.h"
#include "tests/speech/kit/causal_lm_reference.h"
#include "tests/speech/kit/encdec_reference.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/reference_ops.h"
#include "tests/speech/kit/sanm_reference.h"
#include "tests/speech/models/funasr_nano/loaded.h"

namespace {

using funasr_nano_test::Loaded;
using funasr_nano_test::TinyFunAsrNano;
using speech_test::Matrix;
using transcribe::funasr_nano::FunAsrNanoModel;
using transcribe::funasr_nano::FunAsrNanoSession;
namespace fn = transcribe::funasr_nano;

// Lays the rows end to end, the order in which the graphs' outputs are read back, so that the two
// compare element by element.
std::vector<double> flat(const Matrix& m) {
  std::vector<double> out;
  for (const auto& row : m) out.insert(out.end(), row.begin(), row.end());
  return out;
}

// The inverse of flat. Values left over after the last full row are dropped, and the width must be
// above zero for the loop to advance.
Matrix rows_of(const std::vector<float>& v, size_t width) {
  Matrix m;
  for (size_t i = 0; i + width <= v.size(); i += width) m.emplace_back(v.begin() + i, v.begin() + i + width);
  return m;
}

// Reads the weights from the loaded model rather than from the fixture, so the graph and the
// reference start from the same tensors and a difference comes from the arithmetic. `features`
// must hold at least T frames of enc_d_input values.
Matrix reference_encoder(const FunAsrNanoModel& model, const std::vector<float>& features, int T) {
  const auto& hp = model.hparams;
  const auto& w = model.weights;
  Matrix x =
      rows_of(std::vector<float>(features.begin(), features.begin() + T * hp.enc_d_input), hp.enc_d_input);
  return speech_test::sanm_ref_encoder(std::move(x), w, hp.enc_d_model, hp.enc_n_heads, hp.enc_kernel_size);
}

// Two linear layers with ReLU between, then pre-norm transformer blocks without masks.
Matrix reference_adaptor(const FunAsrNanoModel& model, const Matrix& encoded) {
  const auto& hp = model.hparams;
  const auto& w = model.weights;
  const double eps = hp.ad_layer_norm_eps;
  Matrix h = speech_test::matrix_linear(encoded, w.linear1_w, w.linear1_b);
  for (auto& row : h)
    for (double& v : row) v = std::max(v, 0.0);
  // No ReLU follows this layer: negative values go on into the blocks, or straight to the output
  // when there are none.
  h = speech_test::matrix_linear(h, w.linear2_w, w.linear2_b);
  for (const auto& b : w.adaptor_blocks) {
    // The norm feeds only the attention branch; the sum below adds the branch to the h from before
    // the norm. The feed-forward half then normalizes that updated h with its own weights.
    const Matrix n = speech_test::matrix_layer_norm(h, b.norm_attn_w, b.norm_attn_b, eps);
    const Matrix q = speech_test::matrix_linear(n, b.q_w, b.q_b);
    const Matrix k = speech_test::matrix_linear(n, b.k_w, b.k_b);
    const Matrix v = speech_test::matrix_linear(n, b.v_w, b.v_b);
    const Matrix att = speech_test::matrix_attention(q, k, v, hp.ad_n_heads);
    h = speech_test::matrix_add(h, speech_test::matrix_linear(att, b.out_w, b.out_b));
    Matrix f = speech_test::matrix_linear(speech_test::matrix_layer_norm(h, b.norm_ffn_w, b.norm_ffn_b, eps),
                                          b.fc1_w, b.fc1_b);
    for (auto& row : f)
      for (double& e : row) e = std::max(e, 0.0);
    h = speech_test::matrix_add(h, speech_test::matrix_linear(f, b.fc2_w, b.fc2_b));
  }
  return h;
}

// Passes the loaded model's own sizes, epsilon and rotary base, so the reference follows whatever
// the keys said.
speech_test::CausalLmReference decoder_reference(const FunAsrNanoModel& model) {
  const auto& hp = model.hparams;
  return speech_test::causal_lm_reference(model.weights, hp.hidden_size, hp.n_heads, hp.n_kv_heads,
                                          hp.head_dim, hp.intermediate_size, hp.rms_norm_eps, hp.rope_theta);
}

// Runs the model's own frontend on the test audio and hands back the stacked frames, with their
// number in T. The check is an EXPECT because gtest's ASSERT macros can only be used in functions
// that return void.
std::vector<float> features(const FunAsrNanoModel& m, double seconds, int& T) {
  std::vector<float> out;
  const std::vector<float> audio = funasr_nano_test::test_audio(seconds);
  T = transcribe::fbank_frontend_compute(*m.frontend, audio.data(), audio.size(), out);
  EXPECT_GT(T, 0);
  return out;
}

struct AudioCase {
  const char* name;
  int matrix_type;
  int n_blocks;
  int tp_blocks;
  int ad_blocks;
  // Bounds the encoder's and the adaptor's difference alike. Half precision keeps 11 significant
  // bits, so one rounding can already cost about 4.9e-4, more than the 1e-4 asked of the F32
  // cases.
  double tolerance;
};

class FunAsrNanoAudioGraphs : public ::testing::TestWithParam<AudioCase> {};

TEST_P(FunAsrNanoAudioGraphs, EncoderAndAdaptorMatchTheReference) {
  const AudioCase& c = GetParam();
  TinyFunAsrNano m;
  m.matrix_type = c.matrix_type;
  m.n_blocks = c.n_blocks;
  m.tp_blocks = c.tp_blocks;
  m.ad_blocks = c.ad_blocks;
  m.random_decoder = true;
  Loaded l(m);
  int T = 0;
  const std::vector<float> feats = features(l.model(), 1.0, T);
  std::vector<float> audio;
  int64_t us = 0;
  // One call yields both results under test: the encoder's rows stay in the session's `encoded`
  // and the adaptor's rows arrive in `audio`.
  ASSERT_EQ(fn::encode_utterance(l.session(), l.model(), feats, T, true, audio, us), TRANSCRIBE_OK);
  const Matrix encoded = reference_encoder(l.model(), feats, T);
  EXPECT_LT(speech_test::ref::max_relative_difference(l.session().encoded, flat(encoded)), c.tolerance);
  // The adaptor from the graph's own encoder output, so that its error stands alone.
  const Matrix adapted = reference_adaptor(l.model(), rows_of(l.session().encoded, m.d_model));
  EXPECT_LT(speech_test::ref::max_relative_difference(audio, flat(adapted)), c.tolerance);
  // The adaptor keeps one row for every stacked frame. Cutting down to the number of audio tokens
  // happens later, where the prompt is filled.
  EXPECT_EQ(audio.size(), static_cast<size_t>(T) * m.hidden());
}

// The last case empties each loop that can be empty: n_blocks 2 leaves a single block after the
// one that changes the width, no tp block runs, and the adaptor ends at its second linear layer.
INSTANTIATE_TEST_SUITE_P(Networks, FunAsrNanoAudioGraphs,
                         ::testing::Values(AudioCase{"f32", GGML_TYPE_F32, 3, 2, 2, 1e-4},
                                           AudioCase{"f16", GGML_TYPE_F16, 3, 2, 2, 5e-3},
                                           AudioCase{"shortest_stacks", GGML_TYPE_F32, 2, 0, 0, 1e-4}),
                         speech_test::CaseName());

// Uploads the prompt and the leading audio rows, computes, and returns the logits.
std::vector<float> run_prefill(FunAsrNanoSession& s, const FunAsrNanoModel& m,
                               const std::vector<int32_t>& prompt, const std::vector<float>& audio,
                               int32_t T_audio, int32_t prefix_len, bool last_row_only,
                               fn::FunAsrNanoPrefillGraph* out_graph = nullptr) {
  const int32_t T = static_cast<int32_t>(prompt.size());
  // The graph is built inside s.graph_ctx, so the context is made ready before the builder runs.
  EXPECT_EQ(fn::reset_compute_context(s, 16), TRANSCRIBE_OK);
  fn::PrefillOptions options;
  options.flash = s.decoder_use_flash;
  options.last_row_only = last_row_only;
  // The suffix is computed as what remains of the prompt, so the three parts always add up to T,
  // as the builder demands. Five tokens with a prefix of 2 and no audio leave a suffix of 3.
  const fn::FunAsrNanoPrefillGraph g = fn::build_prefill_graph(
      s.graph_ctx, m.weights, m.hparams, s.kv, T, T_audio, prefix_len, T - prefix_len - T_audio, options);
  EXPECT_NE(g.graph, nullptr);
  // The EXPECT above records the failure but does not leave the function; without this return the
  // null graph would go on to the scheduler.
  if (g.graph == nullptr) return {};
  EXPECT_TRUE(fn::ensure_scheduler(s, m));
  EXPECT_TRUE(fn::allocate_graph(s, g.graph));
  // Uploads come after the allocation because the input tensors have no storage before it. The ids
  // cover the whole prompt, including the places that the audio rows take over.
  ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  // The input is null when the prompt has no audio. Its own size decides how much is copied, so
  // `audio` may hold more rows than the prompt has places for, but not fewer.
  if (g.audio_in != nullptr) ggml_backend_tensor_set(g.audio_in, audio.data(), 0, ggml_nbytes(g.audio_in));
  speech_test::upload_positions_and_causal_mask(g, T);
  EXPECT_EQ(fn::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
  std::vector<float> logits = speech_test::read(g.logits);
  // Copies only pointers into s.graph_ctx, so the caller must look at the tensors before it resets
  // that context.
  if (out_graph != nullptr) *out_graph = g;
  return logits;
}

class FunAsrNanoDecoderGraphs : public ::testing::TestWithParam<bool> {};

TEST_P(FunAsrNanoDecoderGraphs, PrefillAndStepMatchTheReference) {
  const bool last_row_only = GetParam();
  TinyFunAsrNano m;
  // The designed decoder's attention output projections are zero, so an error in the mask, the
  // positions or the cache would not reach its logits. With random weights it does.
  m.random_decoder = true;
  Loaded l(m);
  FunAsrNanoSession& s = l.session();
  const FunAsrNanoModel& model = l.model();
  int T_lfr = 0;
  const std::vector<float> feats = features(model, 1.0, T_lfr);
  std::vector<float> audio;
  int64_t us = 0;
  ASSERT_EQ(fn::encode_utterance(s, model, feats, T_lfr, true, audio, us), TRANSCRIBE_OK);
  const int32_t T_audio = fn::audio_token_count(T_lfr, true);
  std::vector<int32_t> prompt;
  int32_t prefix_len = 0;
  ASSERT_EQ(fn::build_prompt(model.tokenizer, model.chat, nullptr, false, T_audio, prompt, prefix_len),
            TRANSCRIBE_OK);
  fn::FunAsrNanoPrefillGraph g;
  const std::vector<float> logits =
      run_prefill(s, model, prompt, audio, T_audio, prefix_len, last_row_only, &g);
  // Without the shortcut the state before the head still has a row for each prompt token. The
  // logits are compared with the reference's last position in both settings.
  if (!last_row_only) {
    EXPECT_EQ(g.out_before_head->ne[1], static_cast<int64_t>(prompt.size()));
  }

  std::vector<double> x = speech_test::reference_token_embeddings(model.weights.token_embd, prompt);
  const size_t H = static_cast<size_t>(m.hidden());
  // Repeats the splice in the reference: rows prefix_len to prefix_len + T_audio - 1 of the
  // embeddings give way to the audio rows. These are the graph's own adaptor output, so the
  // encoder's error does not count against the decoder.
  for (int32_t a = 0; a < T_audio; ++a)
    for (size_t i = 0; i < H; ++i)
      x[(static_cast<size_t>(prefix_len + a)) * H + i] = audio[static_cast<size_t>(a) * H + i];
  const speech_test::CausalLmReference ref = decoder_reference(model);
  EXPECT_LT(
      speech_test::ref::max_relative_difference(logits, speech_test::reference_causal_lm_last_logits(ref, x)),
      2e-3);

  // One step after the prompt: token 7 at the next position, attending over the cache.
  const int32_t T = static_cast<int32_t>(prompt.size());
  // The step sees a window of 1024 cache entries, less than the cache's 2048. The prompt must be
  // shorter than the window, because the new token goes to position T.
  const int32_t n_kv = 1024;
  // Only the graph context starts afresh. The keys and values that the prefill left in s.kv must
  // survive this, as the step has no other knowledge of the prompt.
  ASSERT_EQ(fn::reset_compute_context(s, 8), TRANSCRIBE_OK);
  const fn::FunAsrNanoStepGraph step =
      fn::build_step_graph(s.graph_ctx, model.weights, model.hparams, s.kv, n_kv, s.decoder_use_flash);
  ASSERT_NE(step.graph, nullptr);
  // The scheduler already exists, since run_prefill set it up.
  ASSERT_TRUE(fn::allocate_graph(s, step.graph));
  const int32_t token = 7;
  speech_test::upload_step(step, token, T, n_kv);
  ASSERT_EQ(fn::compute_graph(s, step.graph), GGML_STATUS_SUCCESS);
  const std::vector<float> step_logits = speech_test::read(step.logits);
  const int32_t argmax = speech_test::read_argmax(step.argmax);
  const std::vector<double> emb = speech_test::reference_token_embeddings(model.weights.token_embd, {token});
  // The reference has no cache: it takes the token as one more row and computes all T + 1
  // positions again. Agreement therefore shows that the step over the cached entries equals a full
  // pass.
  x.insert(x.end(), emb.begin(), emb.end());
  const std::vector<double> want = speech_test::reference_causal_lm_last_logits(ref, x);
  EXPECT_LT(speech_test::ref::max_relative_difference(step_logits, want), 2e-3);
  // The graph picks its token itself, so its choice is checked against the reference's largest
  // logit and not against the graph's own logits.
  EXPECT_EQ(argmax, std::max_element(want.begin(), want.end()) - want.begin());
}

// Runs the test with last_row_only false and then true.
INSTANTIATE_TEST_SUITE_P(LastRow, FunAsrNanoDecoderGraphs, ::testing::Bool());

TEST(FunAsrNanoGraphs, PrefillWithoutAudioUsesTheTokenEmbeddings) {
  TinyFunAsrNano m;
  m.random_decoder = true;
  Loaded l(m);
  const std::vector<int32_t> prompt = {funasr_nano_test::kImStart, 20, 30, 40, funasr_nano_test::kImEnd};
  fn::FunAsrNanoPrefillGraph g;
  // The empty audio is never read, because a T_audio of 0 leaves the graph without an audio input.
  // The split is 2 tokens before the absent audio and 3 after it.
  const std::vector<float> logits = run_prefill(l.session(), l.model(), prompt, {}, 0, 2, true, &g);
  EXPECT_EQ(g.audio_in, nullptr);
  const std::vector<double> x = speech_test::reference_token_embeddings(l.model().weights.token_embd, prompt);
  EXPECT_LT(speech_test::ref::max_relative_difference(
                logits, speech_test::reference_causal_lm_last_logits(decoder_reference(l.model()), x)),
            2e-3);
}

// Looks up tensors by name in graphs that are built but neither allocated nor computed, so even
// the stack of 50 blocks costs little beyond its weights.
TEST(FunAsrNanoGraphs, EncoderTapsFollowTheStackLengths) {
  struct Case {
    int n_blocks;
    int tp_blocks;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Names count from the block after encoders0, so n_blocks 2 has only encoders.0 and n_blocks 50
  // has 0 to 48. Of those 49 the first, the middle (49 / 2 = 24) and the last (48) are tapped,
  // while their neighbours 23 and 25 are not. The first case also shows that tp_norm.out exists
  // without any tp block.
  const Case cases[] = {
      {2,
       0,
       {"enc.encoders.0.out", "enc.after_norm.out", "enc.tp_norm.out"},
       {"enc.encoders.1.out", "enc.tp_encoders.0.out"}},
      {3, 1, {"enc.encoders.0.out", "enc.encoders.1.out", "enc.tp_encoders.0.out"}, {"enc.encoders.2.out"}},
      {50,
       3,
       {"enc.encoders.0.out", "enc.encoders.24.out", "enc.encoders.48.out", "enc.tp_encoders.1.out",
        "enc.tp_encoders.2.out"},
       {"enc.encoders.23.out", "enc.encoders.25.out"}},
  };
  for (const Case& c : cases) {
    TinyFunAsrNano m;
    m.n_blocks = c.n_blocks;
    m.tp_blocks = c.tp_blocks;
    m.random_decoder = true;
    Loaded l(m);
    ASSERT_EQ(fn::reset_compute_context(l.session(), 32), TRANSCRIBE_OK);
    const fn::FunAsrNanoEncoderGraph g =
        fn::build_encoder_graph(l.session().graph_ctx, l.model().weights, l.model().hparams, 5);
    ASSERT_NE(g.graph, nullptr);
    for (const std::string& name : c.present)
      EXPECT_NE(ggml_graph_get_tensor(g.graph, name.c_str()), nullptr) << c.n_blocks << " " << name;
    for (const std::string& name : c.absent)
      EXPECT_EQ(ggml_graph_get_tensor(g.graph, name.c_str()), nullptr) << c.n_blocks << " " << name;
    // With 3 blocks the numbered ones are just 0 and 1, both found by name above, and there is no
    // separate last tap. Among these cases only the 50-block one has it.
    EXPECT_EQ(g.encoders_last == nullptr, c.n_blocks <= 3);
  }
}

TEST(FunAsrNanoGraphs, AdaptorWithoutBlocksOutputsTheSecondLinearLayer) {
  TinyFunAsrNano m;
  m.ad_blocks = 0;
  m.random_decoder = true;
  Loaded l(m);
  ASSERT_EQ(fn::reset_compute_context(l.session(), 8), TRANSCRIBE_OK);
  const fn::FunAsrNanoAdaptorGraph g =
      fn::build_adaptor_graph(l.session().graph_ctx, l.model().weights, l.model().hparams, 4);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.block0_out, nullptr);
  EXPECT_STREQ(ggml_get_name(g.output), "adaptor.out");
  // The output is its own tensor computed directly from the second linear layer, so that layer's
  // tap and adaptor.out remain two separate tensors even when no block stands between them.
  EXPECT_EQ(g.output->src[0], g.linear2_out);
}

// Each refusal is a null graph, mostly with a message that names the numbers. One LogCapture
// collects the lines of all the calls, so a check proves something about its own call only while
// its text differs from the earlier ones.
TEST(FunAsrNanoGraphs, BuildersRefuseBadArguments) {
  TinyFunAsrNano m;
  m.random_decoder = true;
  Loaded l(m);
  FunAsrNanoSession& s = l.session();
  const FunAsrNanoModel& model = l.model();
  ASSERT_EQ(fn::reset_compute_context(s, 16), TRANSCRIBE_OK);
  speech_test::LogCapture log;
  EXPECT_EQ(fn::build_encoder_graph(s.graph_ctx, model.weights, model.hparams, 0).graph, nullptr);
  EXPECT_TRUE(log.contains("funasr_nano encoder: invalid arg ("));
  EXPECT_TRUE(log.contains("n_lfr_frames=0)"));
  EXPECT_EQ(fn::build_adaptor_graph(s.graph_ctx, model.weights, model.hparams, 0).graph, nullptr);
  EXPECT_TRUE(log.contains("funasr_nano adaptor: invalid arg (T_in=0)"));
  fn::PrefillOptions o;
  // The parts add up to 4 + 3 + 4 = 11 against a prompt of 10.
  EXPECT_EQ(fn::build_prefill_graph(s.graph_ctx, model.weights, model.hparams, s.kv, 10, 3, 4, 4, o).graph,
            nullptr);
  EXPECT_TRUE(
      log.contains("funasr_nano decoder: prefix_len(4) + T_audio(3) + suffix_len(4) != T_prompt(10)"));
  EXPECT_EQ(fn::build_prefill_graph(s.graph_ctx, model.weights, model.hparams, s.kv, 0, 0, 0, 0, o).graph,
            nullptr);
  EXPECT_TRUE(log.contains("funasr_nano decoder: invalid arg (T_prompt=0, T_audio=0)"));
  // The limit is inclusive: a prompt of exactly 2048 tokens fills the cache and is accepted, and
  // one of 2049 is refused below.
  EXPECT_NE(
      fn::build_prefill_graph(s.graph_ctx, model.weights, model.hparams, s.kv, 2048, 0, 2048, 0, o).graph,
      nullptr);
  // The accepted graph above has put its tensors into the context, so the next builds start from a
  // fresh one.
  ASSERT_EQ(fn::reset_compute_context(s, 16), TRANSCRIBE_OK);
  EXPECT_EQ(
      fn::build_prefill_graph(s.graph_ctx, model.weights, model.hparams, s.kv, 2049, 0, 2049, 0, o).graph,
      nullptr);
  EXPECT_TRUE(log.contains("funasr_nano decoder: T_prompt=2049 exceeds kv_cache.n_ctx=2048"));
  // 4096 is the fixture's max_position, yet the cache holds 2048: the window is held to the cache
  // and not to the model's position limit.
  EXPECT_EQ(fn::build_step_graph(s.graph_ctx, model.weights, model.hparams, s.kv, 4096, true).graph, nullptr);
  EXPECT_TRUE(log.contains("funasr_nano step: max_n_kv=4096 exceeds kv_cache.n_ctx=2048"));
  EXPECT_EQ(fn::build_step_graph(s.graph_ctx, model.weights, model.hparams, s.kv, 0, true).graph, nullptr);
  EXPECT_TRUE(log.contains("funasr_nano step: invalid arg (max_n_kv=0)"));
  transcribe::causal_lm::KvCache empty;
  EXPECT_EQ(fn::build_step_graph(s.graph_ctx, model.weights, model.hparams, empty, 16, true).graph, nullptr);
  EXPECT_TRUE(log.contains("funasr_nano step: kv_cache not initialized"));
  transcribe::causal_lm::KvCache batched;
  // A cache of 64 positions for 2 sequences, made apart from the session's own. An ASSERT, because
  // the builds below need it to be initialized.
  ASSERT_TRUE(transcribe::causal_lm::kv_init_batched(batched, model.selection.primary, 64, m.n_kv_heads,
                                                     m.head_dim, m.dec_layers, 2, 1));
  EXPECT_EQ(
      fn::build_prefill_graph_batched(s.graph_ctx, model.weights, model.hparams, batched, 8, 1, 2, false)
          .graph,
      nullptr);
  EXPECT_TRUE(log.contains("funasr_nano prefill(batched): invalid arg"));
  // Asks for 3 sequences where the cache was made for 2. The message was already logged by the
  // call before, so only the null graph is checked.
  EXPECT_EQ(fn::build_prefill_graph_batched(s.graph_ctx, model.weights, model.hparams, batched, 8, 1, 3, true)
                .graph,
            nullptr);
  // Here 16 is within the 64 positions and 2 is the cache's own count, so it is the final false
  // that gets the call refused; the last build below passes true and succeeds.
  EXPECT_EQ(
      fn::build_step_graph_batched(s.graph_ctx, model.weights, model.hparams, batched, 16, 2, false).graph,
      nullptr);
  EXPECT_TRUE(log.contains("funasr_nano step(batched): invalid arg"));
  // One position more than the cache has; 64, its full size, is accepted next.
  EXPECT_EQ(
      fn::build_step_graph_batched(s.graph_ctx, model.weights, model.hparams, batched, 65, 2, true).graph,
      nullptr);
  EXPECT_NE(
      fn::build_step_graph_batched(s.graph_ctx, model.weights, model.hparams, batched, 64, 2, true).graph,
      nullptr);
  // The test owns this cache and must free it by hand. The checks since its creation are all
  // EXPECTs, so a failing one still reaches this line. The empty cache was never initialized and
  // has nothing to free.
  transcribe::causal_lm::kv_free(batched);
}

}  // namespace

// The canary graphs against plain double-precision references of the same tiny network
// (differences relative to the reference's largest value): the encoder with and without
// the projection to the decoder width, with F32 and F16 weights; the prompt prefill's
// logits; and the step graph, which must follow the reference's greedy chain.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/encdec_session.h"
#include "speech/core/session_graph.h"
#include "speech/include/transcribe.h"
#include "speech/models/canary/graphs.h"
#include "speech/models/canary/model.h"
#include "speech/models/canary/run.h"
#include "speech/models/canary/session.h"
#include "tests/speech/kit/conformer_dims.h"
#include "tests/speech/kit/encdec_reference.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/reference_ops.h"
#include "tests/speech/models/canary/canary_fixture.h"

namespace {

using canary_test::TinyCanary;
using transcribe::canary::CanaryModel;
using transcribe::canary::CanarySession;
namespace encdec = transcribe::encdec;

// Session on a tiny fixture model, with flash attention off unless a test asks otherwise. The
// decoder tests hand their own flash flag to the graph builders, so this setting does not choose
// the attention form they compare.
class Loaded : public speech_test::TypedSession<CanaryModel, CanarySession> {
 public:
  explicit Loaded(const TinyCanary& m, int32_t flash_attn = TRANSCRIBE_FLASH_OFF)
      : TypedSession(speech_test::fixture_writer(m), {flash_attn, {}}) {}
};

// Runs the loaded model's own frontend, so the graph and the reference later start from the same
// mel values. The sample count is `seconds * 16000` truncated, not the vector's own size, so
// test_audio must return at least that many samples: 0.5 s needs 8000. `frames` is an output.
std::vector<float> features(const CanaryModel& m, double seconds, int& frames) {
  std::vector<float> mel;
  int bands = 0;
  // EXPECT rather than ASSERT, because gtest's fatal checks need a function returning void. The
  // audio temporary lives until the end of this whole expression, so its data() pointer stays
  // valid during the call.
  EXPECT_EQ(m.frontend->compute(canary_test::test_audio(seconds).data(), static_cast<size_t>(seconds * 16000),
                                mel, bands, frames, 1),
            TRANSCRIBE_OK);
  return mel;
}

// Computes the encoder output outside ggml's graphs, from the same loaded tensors the graph reads
// and for 128 mel bands. The result is one flat array, frame after frame, in the layout `encode`
// gives.
speech_test::Rows reference_encoder(const CanaryModel& m, const std::vector<float>& mel, int frames) {
  speech_test::Rows x =
      speech_test::reference_conformer_encoder(m.weights.pre_encode, m.weights.enc_layers,
                                               speech_test::conformer_dims_of(m.hparams), 128, mel, frames);
  // Without a projection the encoder's rows already have the width the decoder expects, so they
  // are the final output. Otherwise the linear step takes each row from enc_d_model to
  // dec.d_model, as the graph must do too.
  if (!m.hparams.encoder_decoder_proj) return x;
  return speech_test::reference_linear(x, m.hparams.enc_d_model, m.hparams.dec.d_model, m.weights.proj_w,
                                       m.weights.proj_b);
}

// Calls the same host-side encode function the model exposes, rather than building a graph here.
// `T` receives the number of encoder frames, which the cross cache and the decoder graphs must
// later be given unchanged.
std::vector<float> encode(CanarySession& s, const CanaryModel& m, const std::vector<float>& mel, int frames,
                          int32_t& T) {
  std::vector<float> out;
  int64_t us = 0;
  EXPECT_EQ(transcribe::canary::encode_one_to_host(s, m, mel.data(), frames, out, T, us), TRANSCRIBE_OK);
  return out;
}

// One parameter set of the encoder test. `matrix_type` holds a ggml_type value as an int, and
// `name` becomes the suffix of the gtest name, so it may contain only letters, digits and
// underscores.
struct EncoderCase {
  const char* name;
  bool projection;
  int matrix_type;
  int enc_layers;
  double seconds;
  double tolerance;
};

class CanaryEncoderGraphTest : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(CanaryEncoderGraphTest, MatchesTheReference) {
  const EncoderCase& c = GetParam();
  TinyCanary m;
  m.projection = c.projection;
  // Both widths must change together: a file without the projection whose two widths differ is
  // refused at load.
  if (!c.projection) {
    m.d = 24;  // without the projection the encoder has the decoder's width
    m.dec_d = 24;
  }
  m.matrix_type = c.matrix_type;
  m.enc_layers = c.enc_layers;
  m.random_decoder = true;
  Loaded l(m);
  int frames = 0;
  const std::vector<float> mel = features(l.model(), c.seconds, frames);
  int32_t T = 0;
  const std::vector<float> got = encode(l.session(), l.model(), mel, frames, T);
  // Subsampling by 8, rounded up: 64 mel frames give 63 / 8 + 1 = 8 encoder frames, and 65 give 64
  // / 8 + 1 = 9.
  EXPECT_EQ(T, (frames - 1) / 8 + 1);
  EXPECT_LT(speech_test::ref::max_relative_difference(got, reference_encoder(l.model(), mel, frames)),
            c.tolerance);
}

// The layer counts 1, 2 and 3 cover a single block as well as stacks. The F16 case is allowed
// 5e-2, 25 times the 2e-3 of the F32 cases, because half-precision arithmetic loses far more
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, CanaryEncoderGraphTest,
                         ::testing::Values(EncoderCase{"projected", true, GGML_TYPE_F32, 2, 0.7, 2e-3},
                                           EncoderCase{"native_width", false, GGML_TYPE_F32, 1, 0.5, 2e-3},
                                           EncoderCase{"three_layers_f16", true, GGML_TYPE_F16, 3, 0.9,
                                                       5e-2}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Fills the cache's cross rows from `enc` and returns the prefill's raw logits of `tokens`.
std::vector<float> prefill_logits(CanarySession& s, const CanaryModel& m, const std::vector<float>& enc,
                                  int32_t T, const std::vector<int32_t>& tokens, bool flash) {
  using namespace transcribe::canary;
  using namespace transcribe::session_plumbing;
  // The cache's cross part is sized by `T`, which depends on the audio, so whatever cache the
  // session holds is dropped and a new one made for this length.
  encdec::release_kv_cache(s.kv_cache);
  // Self-attention gets max_position rows and cross-attention T rows. The 0 is the cache's
  // kv_type, the argument for which BuildersRefuseWhatTheCacheCannotHold sees the value 2 refused.
  EXPECT_TRUE(encdec::kv_cache_init_logged(s.kv_cache, m.selection.primary, m.hparams.dec.max_position, T,
                                           m.hparams.dec.d_model, m.hparams.dec.n_layers, 0, "canary", ""));
  EXPECT_TRUE(new_compute_ctx(s, 4u << 20));
  encdec::DecoderGraph cross =
      encdec::build_cross_kv_graph(s.graph_ctx, m.weights.dec, m.decoder_spec(), s.kv_cache, T);
  EXPECT_TRUE(allocate_graph(s, cross.graph));
  // Inputs can be written only after allocate_graph, since a ggml tensor has no backend memory
  // before that. `enc` must hold T rows of the decoder's width.
  ggml_backend_tensor_set(cross.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
  EXPECT_EQ(compute_graph(s, cross.graph), GGML_STATUS_SUCCESS);
  const int32_t n = static_cast<int32_t>(tokens.size());
  // The second graph gets a context of its own. Nothing of the cross graph is used from here on:
  // its results are in s.kv_cache, where the decoder graph reads them, so the cross graph must
  // have been computed first.
  EXPECT_TRUE(new_compute_ctx(s, 4u << 20));
  encdec::DecoderGraph g = encdec::build_decoder_graph_kv(s.graph_ctx, m.weights.dec, m.decoder_spec(),
                                                          s.kv_cache, n, 0, T, false, flash);
  EXPECT_TRUE(allocate_graph(s, g.graph));
  std::vector<int32_t> pos(static_cast<size_t>(n));
  // The prefill starts at an empty cache (offset 0), so token i sits at position i: six tokens get
  // 0 to 5.
  for (int32_t i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  // The builder may leave the mask out, as it does for a single token, which has no later token to
  // hide. Writing to it without this check would dereference null.
  if (g.causal_mask != nullptr) {
    std::vector<float> mask;
    encdec::fill_causal_mask(mask, 0, n);
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  }
  EXPECT_EQ(compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
  // The logits hold one row per prompt token, not just the last one, so the caller can compare
  // every position with the reference.
  return speech_test::read(g.logits_raw);
}

// Covers both attention forms with both activations. The flash form gets the wider limit, 2e-2
// against 1e-3.
TEST(CanaryDecoderGraph, PrefillLogitsMatchTheReference) {
  for (const bool flash : {false, true}) {
    for (const char* activation : {"relu", "silu"}) {
      SCOPED_TRACE(std::string(activation) + (flash ? " flash" : " softmax"));
      TinyCanary m;
      m.random_decoder = true;
      m.activation = activation;
      Loaded l(m);
      int frames = 0;
      const std::vector<float> mel = features(l.model(), 0.6, frames);
      int32_t T = 0;
      const std::vector<float> enc = encode(l.session(), l.model(), mel, frames, T);
      // The five prompt tokens are followed by a first text token, so the comparison also covers a
      // position after the prompt.
      const std::vector<int32_t> tokens = {canary_test::kSot, canary_test::kEn,  canary_test::kTranscribe,
                                           canary_test::kEn,  canary_test::kPnc, canary_test::kThe};
      const std::vector<float> got = prefill_logits(l.session(), l.model(), enc, T, tokens, flash);
      // The reference decoder starts from the graph's encoder output, not from the reference
      // encoder's, so an encoder difference cannot show up here as a decoder one.
      const speech_test::Rows enc_rows(enc.begin(), enc.end());
      const speech_test::Rows want = speech_test::reference_decoder_logits(
          l.model().weights.dec, l.model().decoder_spec(), enc_rows, tokens);
      EXPECT_LT(speech_test::ref::max_relative_difference(got, want), flash ? 2e-2 : 1e-3);
    }
  }
}

// The last row's argmax of the reference, step by step, is what both one-token forms pick.
TEST(CanaryDecoderGraph, OneTokenFormsFollowTheReferenceChain) {
  TinyCanary m;
  m.random_decoder = true;
  Loaded l(m);
  CanarySession& s = l.session();
  const CanaryModel& model = l.model();
  int frames = 0;
  const std::vector<float> mel = features(model, 0.6, frames);
  int32_t T = 0;
  const std::vector<float> enc = encode(s, model, mel, frames, T);
  const speech_test::Rows enc_rows(enc.begin(), enc.end());
  const std::vector<int32_t> prompt = {canary_test::kSot, canary_test::kEn, canary_test::kTranscribe,
                                       canary_test::kEn, canary_test::kPnc};
  std::vector<int32_t> want = prompt;
  // The reference keeps no cache: each round recomputes the whole sequence and appends one token,
  // so `want` grows from 5 tokens to 11.
  for (int k = 0; k < 6; ++k) {
    const speech_test::Rows logits =
        speech_test::reference_decoder_logits(model.weights.dec, model.decoder_spec(), enc_rows, want);
    const size_t V = canary_test::kVocab;
    // Logits lie row after row, one row of V values per token, so the last row starts V before the
    // end. With 20 vocabulary entries, five tokens give 100 values and the last row starts at 80.
    const auto last = logits.begin() + static_cast<std::ptrdiff_t>(logits.size() - V);
    want.push_back(static_cast<int32_t>(std::max_element(last, logits.end()) - last));
  }
  prefill_logits(s, model, enc, T, prompt, false);  // fills the cross rows and the prompt's rows

  // The step graph: one graph, inputs changed per position.
  ASSERT_TRUE(transcribe::encdec::new_compute_ctx(s, 8u << 20));
  // Number of cache rows the step graph attends over, which is also the mask's length. It must not
  // exceed the cache's n_ctx and must cover each position used below, the highest being 9.
  const int32_t window = 16;
  encdec::StepGraph step = encdec::build_step_graph(s.graph_ctx, model.weights.dec, model.decoder_spec(),
                                                    s.kv_cache, window, T, false);
  ASSERT_NE(step.graph, nullptr);
  ASSERT_TRUE(transcribe::allocate_graph(s, step.graph));
  // The mask is added to the attention scores: minus infinity hides a row and 0 shows it.
  // Everything starts hidden, because rows not yet written hold no valid keys or values.
  std::vector<ggml_fp16_t> mask(window, ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
  std::vector<int32_t> got = prompt;
  // Opens rows 0 to 4, which the prefill has filled.
  for (int32_t p = 0; p < static_cast<int32_t>(prompt.size()); ++p) mask[p] = ggml_fp32_to_fp16(0.0f);
  // Position 4 is re-run with its own token (the prefill wrote it already): the argmax is
  // the first generated token.
  for (int32_t p = static_cast<int32_t>(prompt.size()) - 1; p < static_cast<int32_t>(want.size()) - 1; ++p) {
    // Taken from `got`, not from `want`: after the first step the graph feeds on its own choices,
    // so one wrong pick stays visible in the final comparison.
    const int32_t token = got[static_cast<size_t>(p)];
    // The cache row equals the position, but the kv_idx input is written as 64 bits while pos_id
    // takes 32, so each needs a variable of its own width.
    const int64_t row = p;
    // A token attends to itself, so its row is opened before the step that writes it. For p = 4 it
    // is open already; p = 5 is the first new one.
    mask[p] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(step.token_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(step.pos_id, &p, 0, sizeof p);
    ggml_backend_tensor_set(step.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(step.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ASSERT_EQ(transcribe::compute_graph(s, step.graph), GGML_STATUS_SUCCESS);
    int32_t next = -1;
    ggml_backend_tensor_get(step.argmax, &next, 0, sizeof next);
    got.push_back(next);
  }
  EXPECT_EQ(got, want);
}

// Builds graphs right at the cache's limits without allocating or computing them. A refusal is a
// null `graph` rather than a status.
TEST(CanaryDecoderGraph, BuildersRefuseWhatTheCacheCannotHold) {
  TinyCanary m;
  Loaded l(m);
  CanarySession& s = l.session();
  const CanaryModel& model = l.model();
  // Eight self-attention rows, numbered 0 to 7, and four cross rows. The limits tested below
  // follow from these two numbers.
  ASSERT_TRUE(encdec::kv_cache_init_logged(s.kv_cache, model.selection.primary, 8, 4,
                                           model.hparams.dec.d_model, model.hparams.dec.n_layers, 1, "canary",
                                           ""));
  ASSERT_TRUE(transcribe::encdec::new_compute_ctx(s, 8u << 20));
  speech_test::LogCapture log;
  // A window of 8 equals n_ctx and is still accepted; 9 is the first size refused. Testing both
  // sides pins the exact boundary.
  EXPECT_NE(
      encdec::build_step_graph(s.graph_ctx, model.weights.dec, model.decoder_spec(), s.kv_cache, 8, 4, true)
          .graph,
      nullptr);
  EXPECT_EQ(
      encdec::build_step_graph(s.graph_ctx, model.weights.dec, model.decoder_spec(), s.kv_cache, 9, 4, true)
          .graph,
      nullptr);
  EXPECT_TRUE(log.contains("canary step: max_n_kv=9 exceeds kv_cache.n_ctx=8"));
  EXPECT_EQ(encdec::build_step_graph_batched(s.graph_ctx, model.weights.dec, model.decoder_spec(), s.kv_cache,
                                             8, 4, 1, false)
                .graph,
            nullptr);
  EXPECT_TRUE(log.contains("canary step(batched): requires flash path"));
  // Two tokens from offset 7 would need rows 7 and 8, one past the end. The single token below
  // needs only row 7, the last one, and is accepted.
  EXPECT_EQ(encdec::build_decoder_graph_kv(s.graph_ctx, model.weights.dec, model.decoder_spec(), s.kv_cache,
                                           2, 7, 4, true, true)
                .graph,
            nullptr);
  const encdec::DecoderGraph one = encdec::build_decoder_graph_kv(
      s.graph_ctx, model.weights.dec, model.decoder_spec(), s.kv_cache, 1, 7, 4, true, true);
  EXPECT_NE(one.graph, nullptr);
  EXPECT_EQ(one.causal_mask, nullptr);
  EXPECT_EQ(encdec::kv_cache_init_logged(s.kv_cache, model.selection.primary, 8, 4, 8, 1, 2, "canary", ""),
            false);
  EXPECT_TRUE(log.contains("canary kv_cache: unsupported kv_type=2"));
}

// The middle and last indices exist only from two layers up. Two layers give 1 for both, four give
// 2 and 3, and a single layer gives -1 for both.
TEST(CanaryEncoderGraph, NamesTheMiddleAndLastBlocks) {
  for (const int layers : {1, 2, 4}) {
    SCOPED_TRACE(layers);
    TinyCanary m;
    m.enc_layers = layers;
    Loaded l(m);
    ASSERT_TRUE(transcribe::encdec::new_compute_ctx(l.session(), 8u << 20));
    const transcribe::canary::CanaryEncoderGraph g = transcribe::canary::build_encoder_graph(
        l.session().graph_ctx, l.model().weights, l.model().hparams, 40, 0, true, "CPU");
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.mid_index, layers >= 2 ? layers / 2 : -1);
    EXPECT_EQ(g.last_index, layers >= 2 ? layers - 1 : -1);
    // Relative attention over T frames needs each offset from -(T - 1) to T - 1, thus 2T - 1
    // embedding rows: 5 output frames need 9.
    EXPECT_EQ(g.pos_emb->ne[1], 2 * g.output->ne[1] - 1);
  }
}

}  // namespace

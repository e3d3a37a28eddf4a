// The moss decoder graphs against the kit's plain double-precision causal language model, on a
// random decoder: the prompt with the audio embeddings spliced in, prefilled whole and in chunks,
// and one step after it that reads the cache the prefill wrote (differences relative to the
// reference's largest logit).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/include/transcribe.h"
#include "speech/models/moss/decoder_graphs.h"
#include "speech/models/moss/run.h"
#include "speech/models/moss/transcript.h"
#include "tests/speech/kit/audio_prompts.h"
#include "tests/speech/kit/case_name.h"
#include "tests/speech/kit/causal_lm_reference.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/reference_ops.h"
#include "tests/speech/models/moss/loaded.h"

namespace {

using moss_test::Loaded;
using moss_test::TinyMoss;
namespace mo = transcribe::moss;

// The logits of `token` at position `p`, one step after a prefill of p tokens.
std::vector<float> step_logits(mo::MossSession& s, const mo::MossModel& m, int32_t token, int32_t p) {
  const int32_t n_kv = mo::step_window(p + 1, s.kv.n_ctx);
  EXPECT_EQ(mo::new_graph_context(s, 8), TRANSCRIBE_OK);
  const mo::MossStepGraph g =
      mo::build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, n_kv, s.decoder_use_flash);
  EXPECT_NE(g.graph, nullptr);
  if (g.graph == nullptr || !mo::allocate_graph(s, g.graph)) return {};
  speech_test::upload_step(g, token, p, n_kv);
  EXPECT_EQ(mo::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
  return speech_test::read(g.logits);
}

struct Precision {
  const char* name;
  int32_t flash_attn;
  double tolerance;
};

class MossDecoderGraphs : public ::testing::TestWithParam<Precision> {};

TEST_P(MossDecoderGraphs, PrefillInChunksAndAStepMatchTheReference) {
  const Precision& c = GetParam();
  TinyMoss tiny;
  tiny.random_decoder = true;
  Loaded l(tiny, c.flash_attn);
  mo::MossSession& s = l.session();
  const mo::MossModel& model = l.model();
  const mo::MossHParams& hp = model.hparams;
  // A run leaves the audio embeddings in the session and a cache large enough for the prompt;
  // its scheduler lasts for the run only.
  const std::vector<float> audio = moss_test::test_audio(1.0);
  transcribe_run(l.raw_session(), audio.data(), static_cast<int32_t>(audio.size()), nullptr);
  ASSERT_EQ(mo::ensure_scheduler(s, model), TRANSCRIBE_OK);
  const size_t H = static_cast<size_t>(hp.hidden_size);
  const int32_t T_enc = static_cast<int32_t>(s.embeddings.size() / H);
  ASSERT_GT(T_enc, 0);
  std::vector<int32_t> tokens, positions;
  mo::build_prompt(hp, T_enc, tokens, positions);
  const int32_t T = static_cast<int32_t>(tokens.size());
  std::vector<float> audio_dense, keep_mask;
  mo::fill_audio_inputs(hp.hidden_size, T, s.embeddings, positions, audio_dense, keep_mask);

  std::vector<double> x = speech_test::reference_token_embeddings(model.weights.token_embd, tokens);
  for (size_t k = 0; k < positions.size(); ++k)
    for (size_t i = 0; i < H; ++i) x[static_cast<size_t>(positions[k]) * H + i] = s.embeddings[k * H + i];
  const speech_test::CausalLmReference ref =
      speech_test::causal_lm_reference(model.weights, hp.hidden_size, hp.n_heads, hp.n_kv_heads, hp.head_dim,
                                       hp.intermediate_size, hp.rms_norm_eps, hp.rope_theta);
  const std::vector<double> want = speech_test::reference_causal_lm_last_logits(ref, x);

  for (const int32_t chunk : {T, T - 1, 7, 1}) {
    SCOPED_TRACE(chunk);
    std::vector<float> logits;
    ASSERT_EQ(mo::prefill_chunked(s, model, tokens, audio_dense, keep_mask, chunk, logits), TRANSCRIBE_OK);
    EXPECT_LT(speech_test::ref::max_relative_difference(logits, want), c.tolerance);
  }

  const int32_t token = 5;
  const std::vector<double> emb = speech_test::reference_token_embeddings(model.weights.token_embd, {token});
  x.insert(x.end(), emb.begin(), emb.end());
  EXPECT_LT(speech_test::ref::max_relative_difference(step_logits(s, model, token, T),
                                                      speech_test::reference_causal_lm_last_logits(ref, x)),
            c.tolerance);
}

// Flash attention keeps the cache in half precision.
INSTANTIATE_TEST_SUITE_P(Attention, MossDecoderGraphs,
                         ::testing::Values(Precision{"f32_cache", TRANSCRIBE_FLASH_OFF, 1e-5},
                                           Precision{"flash_f16_cache", TRANSCRIBE_FLASH_ON, 5e-3}),
                         speech_test::CaseName());

}  // namespace

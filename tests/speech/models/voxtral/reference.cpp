/*
 * Recomputes the voxtral network in double precision from the loaded model's own weights, one
 * stage per function. Mel features pass through two convolutions, the encoder blocks and the
 * projector to become audio rows; these are placed among the prompt's token embeddings, and the
 * resulting rows go through the decoder to logits. The functions keep no state, so a test can feed
 * each stage its own input.
 */
#include "tests/speech/models/voxtral/reference.h"

#include <algorithm>
#include <cmath>

#include "tests/speech/kit/audio_lm_reference.h"
#include "tests/speech/kit/causal_lm_reference.h"
#include "tests/speech/kit/encdec_reference.h"
#include "tests/speech/kit/reference_ops.h"

namespace voxtral_test {
namespace {

using speech_test::ref::conv3_gelu;
using speech_test::ref::gelu;
using speech_test::ref::layer_norm;
using speech_test::ref::linear;

using speech_test::tensor_values;

}  // namespace

Rows reference_audio_embeddings(const transcribe::voxtral::VoxtralModel& m, const std::vector<float>& mel,
                                int total, int first, int frames) {
  const auto& hp = m.hparams;
  const auto& w = m.weights;
  const int bins = hp.num_mel_bins, d = hp.enc_d_model;
  Rows x(static_cast<size_t>(frames) * bins);
  // Turns band-major features into one row per frame, picking the chunk's columns out of `total`.
  for (int t = 0; t < frames; ++t)
    for (int b = 0; b < bins; ++b)
      x[static_cast<size_t>(t) * bins + b] = mel[static_cast<size_t>(b) * total + first + t];
  x = conv3_gelu(x, frames, bins, d, 1, 1, 1, w.conv0_w, w.conv0_b);
  // Stride 2 halves the frames: the fixture's 20 become 10 positions.
  x = conv3_gelu(x, frames, d, d, 2, 1, 1, w.conv1_w, w.conv1_b);
  const std::vector<double> pos = tensor_values(w.pos_emb);
  // Walks x, so the position table must hold at least as many values; frames may not exceed twice
  // its positions.
  for (size_t i = 0; i < x.size(); ++i) x[i] += pos[i];
  for (const auto& l : w.enc_layers)
    x = speech_test::ref::prenorm_block(x, d, hp.enc_n_heads, hp.enc_ffn_dim, l);
  x = layer_norm(x, d, w.ln_post_w, w.ln_post_b);
  // Rows of d values taken downsample_factor at a time are rows of input_dim values.
  Rows p = linear(x, hp.proj_input_dim, hp.hidden_size, w.proj_linear_1);
  for (double& e : p) e = gelu(e);
  return linear(p, hp.hidden_size, hp.hidden_size, w.proj_linear_2);
}

Rows reference_prompt_rows(const transcribe::voxtral::VoxtralModel& m, const std::vector<int32_t>& prompt,
                           int prefix, const Rows& audio) {
  return speech_test::ref::prompt_rows(m.weights.token_embd, m.hparams.hidden_size, prompt, prefix, audio);
}

Rows reference_decoder_logits(const transcribe::voxtral::VoxtralModel& m, const Rows& inputs) {
  const auto& hp = m.hparams;
  speech_test::CausalLmReference r =
      speech_test::causal_lm_reference(m.weights, hp.hidden_size, hp.n_heads, hp.n_kv_heads, hp.head_dim,
                                       hp.intermediate_size, hp.rms_norm_eps, hp.rope_theta);
  // Logits go through the model's own output matrix, set here explicitly.
  r.output = m.weights.output;
  return speech_test::reference_causal_lm_logits(r, inputs);
}

}  // namespace voxtral_test

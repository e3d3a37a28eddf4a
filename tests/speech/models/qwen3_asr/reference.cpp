/*
 * Recomputes the audio encoder and the decoder's last logits in plain double arithmetic from the
 * loaded model's own weights, as a yardstick for the real graphs. Audio goes through the
 * convolutions chunk by chunk, then the joined tokens pass the encoder blocks and the projector.
 * The resulting rows are placed into the prompt by `reference_prompt_rows`, whose output is the
 * input of `reference_last_logits`.
 */
#include "tests/speech/models/qwen3_asr/reference.h"

#include <algorithm>
#include <cmath>

#include "tests/speech/kit/causal_lm_reference.h"
#include "tests/speech/kit/encdec_reference.h"
#include "tests/speech/kit/reference_ops.h"

namespace qwen3_asr_test {
namespace {

using speech_test::ref::gelu;
using speech_test::ref::layer_norm;
using speech_test::ref::linear;

using speech_test::tensor_values;

// planes [C_in][F][T] -> [C_out][F'][T']: 3x3 kernel [C_out][C_in][3 freq][3 time],
// stride 2, padding 1, exact GELU.
std::vector<double> conv_gelu(const std::vector<double>& x, int c_in, int F, int T, int c_out,
                              const ggml_tensor* w, const ggml_tensor* b, int& F_out, int& T_out) {
  const std::vector<double> K = tensor_values(w), B = tensor_values(b);
  // Callers pass the same variables as F, T and as F_out, T_out. This works because F and T are
  // copies, so writing the outputs here leaves the input sizes intact for the loops below.
  F_out = (F + 1) / 2;
  T_out = (T + 1) / 2;
  std::vector<double> y(static_cast<size_t>(c_out) * F_out * T_out);
  for (int o = 0; o < c_out; ++o)
    for (int f = 0; f < F_out; ++f)
      for (int t = 0; t < T_out; ++t) {
        double acc = B[static_cast<size_t>(o)];
        for (int c = 0; c < c_in; ++c)
          for (int kf = 0; kf < 3; ++kf)
            for (int kt = 0; kt < 3; ++kt) {
              const int sf = 2 * f + kf - 1, st = 2 * t + kt - 1;
              // Positions outside the plane count as zero padding. At f = 0 and kf = 0, for
              // instance, sf is -1.
              if (sf < 0 || sf >= F || st < 0 || st >= T) continue;
              acc += K[((static_cast<size_t>(o) * c_in + c) * 3 + kf) * 3 + kt] *
                     x[(static_cast<size_t>(c) * F + sf) * T + st];
            }
        y[(static_cast<size_t>(o) * F_out + f) * T_out + t] = gelu(acc);
      }
  return y;
}

}  // namespace

Rows reference_audio_embeddings(const transcribe::qwen3_asr::QwenAsrModel& m, const std::vector<float>& mel,
                                int n_frames) {
  const auto& hp = m.hparams;
  const auto& w = m.weights;
  const int bins = hp.num_mel_bins, C = hp.enc_d_model, D = hp.downsample_hidden;
  const int chunk = 2 * hp.n_window;
  // Rounds up, so 45 frames in chunks of 20 make three chunks. The last one is filled with zeros
  // to full length, which gives each chunk the same token count W.
  const int n_chunks = (n_frames + chunk - 1) / chunk;
  Rows x;
  int W = 0;
  for (int c = 0; c < n_chunks; ++c) {
    std::vector<double> plane(static_cast<size_t>(bins) * chunk, 0.0);
    for (int f = 0; f < bins; ++f)
      for (int t = 0; t < chunk && c * chunk + t < n_frames; ++t)
        plane[static_cast<size_t>(f) * chunk + t] = mel[static_cast<size_t>(f) * n_frames + c * chunk + t];
    int F = bins, T = chunk;
    // F and T shrink with each call: 16 x 20 becomes 8 x 10, 4 x 5, then 2 x 3, so a chunk yields
    // three tokens.
    plane = conv_gelu(plane, 1, F, T, D, w.conv0_w, w.conv0_b, F, T);
    plane = conv_gelu(plane, D, F, T, D, w.conv1_w, w.conv1_b, F, T);
    plane = conv_gelu(plane, D, F, T, D, w.conv2_w, w.conv2_b, F, T);
    W = T;
    // One row per time step, channels outermost and bins within them. The weights of `conv_out`
    // expect exactly this order.
    Rows feats(static_cast<size_t>(T) * D * F);
    for (int t = 0; t < T; ++t)
      for (int ch = 0; ch < D; ++ch)
        for (int f = 0; f < F; ++f)
          feats[(static_cast<size_t>(t) * D + ch) * F + f] = plane[(static_cast<size_t>(ch) * F + f) * T + t];
    Rows y = linear(feats, D * F, C, w.conv_out_w);
    const int half = C / 2;
    // Sines fill the first half of a row and cosines the second. The division needs a width of at
    // least 4. As t restarts with each chunk, positions do too.
    const double increment = std::log(10000.0) / (half - 1);
    for (int t = 0; t < T; ++t)
      for (int j = 0; j < half; ++j) {
        const double angle = t * std::exp(-increment * j);
        y[static_cast<size_t>(t) * C + j] += std::sin(angle);
        y[static_cast<size_t>(t) * C + half + j] += std::cos(angle);
      }
    x.insert(x.end(), y.begin(), y.end());
  }
  // Tokens of the last chunk's padding are dropped.
  int last = n_frames - (n_chunks - 1) * chunk;
  // The real frames of the last chunk shrink like the convolutions' output. With 45 frames, 5
  // remain and become 3, 2, 1, so T = 2 * 3 + 1 = 7.
  for (int i = 0; i < 3; ++i) last = (last + 1) / 2;
  const int T = (n_chunks - 1) * W + last;
  x.resize(static_cast<size_t>(T) * C);
  // The blocks see the tokens of the chunks joined together, after the cut, so that no padding
  // token takes part in attention.
  for (const auto& l : w.enc_blocks)
    x = speech_test::ref::prenorm_block(x, C, hp.enc_n_heads, hp.enc_ffn_dim, l);
  x = layer_norm(x, C, w.ln_post_w, w.ln_post_b);
  Rows p = linear(x, C, C, w.proj1_w, w.proj1_b);
  for (double& e : p) e = gelu(e);
  return linear(p, C, hp.output_dim, w.proj2_w, w.proj2_b);
}

Rows reference_prompt_rows(const transcribe::qwen3_asr::QwenAsrModel& m, const std::vector<int32_t>& prompt,
                           int prefix, const Rows& audio) {
  return speech_test::ref::prompt_rows(m.weights.token_embd, m.hparams.hidden_size, prompt, prefix, audio);
}

Rows reference_last_logits(const transcribe::qwen3_asr::QwenAsrModel& m, const Rows& input) {
  const auto& hp = m.hparams;
  // Only rope_theta is handed over, not the three rope sections: with equal position ids in the
  // sections, the rotation is the same as plain rope.
  return speech_test::reference_causal_lm_last_logits(
      speech_test::causal_lm_reference(m.weights, hp.hidden_size, hp.n_heads, hp.n_kv_heads, hp.head_dim,
                                       hp.intermediate_size, hp.rms_norm_eps, hp.rope_theta),
      input);
}

}  // namespace qwen3_asr_test

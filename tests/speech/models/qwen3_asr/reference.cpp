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
              if (sf < 0 || sf >= F || st < 0 || st >= T) continue;
              acc += K[((static_cast<size_t>(o) * c_in + c) * 3 + kf) * 3 + kt] *
                     x[(static_cast<size_t>(c) * F + sf) * T + st];
            }
        y[(static_cast<size_t>(o) * F_out + f) * T_out + t] = gelu(acc);
      }
  return y;
}

// Full attention over T rows of n_heads * hd query, key and value values.
Rows attend_full(const Rows& q, const Rows& k, const Rows& v, int T, int nh, int hd) {
  Rows out(static_cast<size_t>(T) * nh * hd, 0.0);
  const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
  for (int h = 0; h < nh; ++h)
    for (int t = 0; t < T; ++t) {
      std::vector<double> s(static_cast<size_t>(T));
      double best = -1e300;
      for (int u = 0; u < T; ++u) {
        double dot = 0;
        for (int i = 0; i < hd; ++i)
          dot +=
              q[(static_cast<size_t>(t) * nh + h) * hd + i] * k[(static_cast<size_t>(u) * nh + h) * hd + i];
        s[static_cast<size_t>(u)] = dot * scale;
        best = std::max(best, s[static_cast<size_t>(u)]);
      }
      double sum = 0;
      for (double& e : s) sum += (e = std::exp(e - best));
      for (int u = 0; u < T; ++u)
        for (int i = 0; i < hd; ++i)
          out[(static_cast<size_t>(t) * nh + h) * hd + i] +=
              s[static_cast<size_t>(u)] / sum * v[(static_cast<size_t>(u) * nh + h) * hd + i];
    }
  return out;
}

}  // namespace

Rows reference_audio_embeddings(const transcribe::qwen3_asr::QwenAsrModel& m, const std::vector<float>& mel,
                                int n_frames) {
  const auto& hp = m.hparams;
  const auto& w = m.weights;
  const int bins = hp.num_mel_bins, C = hp.enc_d_model, D = hp.downsample_hidden;
  const int chunk = 2 * hp.n_window;
  const int n_chunks = (n_frames + chunk - 1) / chunk;
  Rows x;
  int W = 0;
  for (int c = 0; c < n_chunks; ++c) {
    std::vector<double> plane(static_cast<size_t>(bins) * chunk, 0.0);
    for (int f = 0; f < bins; ++f)
      for (int t = 0; t < chunk && c * chunk + t < n_frames; ++t)
        plane[static_cast<size_t>(f) * chunk + t] = mel[static_cast<size_t>(f) * n_frames + c * chunk + t];
    int F = bins, T = chunk;
    plane = conv_gelu(plane, 1, F, T, D, w.conv0_w, w.conv0_b, F, T);
    plane = conv_gelu(plane, D, F, T, D, w.conv1_w, w.conv1_b, F, T);
    plane = conv_gelu(plane, D, F, T, D, w.conv2_w, w.conv2_b, F, T);
    W = T;
    Rows feats(static_cast<size_t>(T) * D * F);
    for (int t = 0; t < T; ++t)
      for (int ch = 0; ch < D; ++ch)
        for (int f = 0; f < F; ++f)
          feats[(static_cast<size_t>(t) * D + ch) * F + f] = plane[(static_cast<size_t>(ch) * F + f) * T + t];
    Rows y = linear(feats, D * F, C, w.conv_out_w);
    const int half = C / 2;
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
  for (int i = 0; i < 3; ++i) last = (last + 1) / 2;
  const int T = (n_chunks - 1) * W + last;
  x.resize(static_cast<size_t>(T) * C);
  const int nh = hp.enc_n_heads, hd = C / nh;
  for (const auto& l : w.enc_blocks) {
    Rows h = layer_norm(x, C, l.norm_attn_w, l.norm_attn_b);
    const Rows q = linear(h, C, C, l.q_w, l.q_b), k = linear(h, C, C, l.k_w, l.k_b),
               v = linear(h, C, C, l.v_w, l.v_b);
    const Rows a = linear(attend_full(q, k, v, T, nh, hd), C, C, l.out_w, l.out_b);
    for (size_t i = 0; i < x.size(); ++i) x[i] += a[i];
    h = layer_norm(x, C, l.norm_ffn_w, l.norm_ffn_b);
    Rows f = linear(h, C, hp.enc_ffn_dim, l.fc1_w, l.fc1_b);
    for (double& e : f) e = gelu(e);
    f = linear(f, hp.enc_ffn_dim, C, l.fc2_w, l.fc2_b);
    for (size_t i = 0; i < x.size(); ++i) x[i] += f[i];
  }
  x = layer_norm(x, C, w.ln_post_w, w.ln_post_b);
  Rows p = linear(x, C, C, w.proj1_w, w.proj1_b);
  for (double& e : p) e = gelu(e);
  return linear(p, C, hp.output_dim, w.proj2_w, w.proj2_b);
}

Rows reference_prompt_rows(const transcribe::qwen3_asr::QwenAsrModel& m, const std::vector<int32_t>& prompt,
                           int prefix, const Rows& audio) {
  const int H = m.hparams.hidden_size;
  const std::vector<double> E = tensor_values(m.weights.token_embd);
  const int n_audio = static_cast<int>(audio.size() / H);
  Rows x(prompt.size() * H);
  for (size_t t = 0; t < prompt.size(); ++t)
    for (int i = 0; i < H; ++i) {
      const int a = static_cast<int>(t) - prefix;
      x[t * H + i] = a >= 0 && a < n_audio ? audio[static_cast<size_t>(a) * H + i]
                                           : E[static_cast<size_t>(prompt[t]) * H + i];
    }
  return x;
}

Rows reference_last_logits(const transcribe::qwen3_asr::QwenAsrModel& m, const Rows& input) {
  const auto& hp = m.hparams;
  return speech_test::reference_causal_lm_last_logits(
      speech_test::causal_lm_reference(m.weights, hp.hidden_size, hp.dec_n_heads, hp.dec_n_kv_heads,
                                       hp.head_dim, hp.intermediate_size, hp.rms_norm_eps, hp.rope_theta),
      input);
}

double relative_error(const std::vector<float>& got, const Rows& want) {
  if (got.size() != want.size()) return 1e9;
  double worst = 0, scale = 1.0;
  for (size_t i = 0; i < got.size(); ++i) {
    worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i]));
    scale = std::max(scale, std::abs(want[i]));
  }
  return worst / scale;
}

}  // namespace qwen3_asr_test

#include "tests/speech/models/voxtral/reference.h"

#include <algorithm>
#include <cmath>

#include "tests/speech/kit/causal_lm_reference.h"
#include "tests/speech/kit/encdec_reference.h"
#include "tests/speech/kit/reference_ops.h"

namespace voxtral_test {
namespace {

using speech_test::ref::gelu;
using speech_test::ref::layer_norm;
using speech_test::ref::linear;

using speech_test::tensor_values;

// x [T][in] -> [T_out][out]: kernel [out][in][3], padding 1.
Rows conv_gelu(const Rows& x, int T, int in, int out, int stride, const ggml_tensor* w,
               const ggml_tensor* b) {
  const std::vector<double> K = tensor_values(w), B = tensor_values(b);
  const int T_out = (T + 2 - 3) / stride + 1;
  Rows y(static_cast<size_t>(T_out) * out);
  for (int t = 0; t < T_out; ++t)
    for (int o = 0; o < out; ++o) {
      double acc = B[o];
      for (int c = 0; c < in; ++c)
        for (int k = 0; k < 3; ++k) {
          const int src = t * stride + k - 1;
          if (src < 0 || src >= T) continue;
          acc += K[(static_cast<size_t>(o) * in + c) * 3 + k] * x[static_cast<size_t>(src) * in + c];
        }
      y[static_cast<size_t>(t) * out + o] = gelu(acc);
    }
  return y;
}

// Attention of T_q query rows over keys 0 .. limit(t) for each head; q rows of nh*hd values,
// k and v rows of nkv*hd values.
Rows attend(const Rows& q, const Rows& k, const Rows& v, int T, int nh, int nkv, int hd, bool causal) {
  Rows out(static_cast<size_t>(T) * nh * hd, 0.0);
  const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
  for (int h = 0; h < nh; ++h) {
    const int g = h / (nh / nkv);
    for (int t = 0; t < T; ++t) {
      const int n = causal ? t + 1 : T;
      std::vector<double> s(static_cast<size_t>(n));
      double best = -1e300;
      for (int u = 0; u < n; ++u) {
        double dot = 0;
        for (int i = 0; i < hd; ++i)
          dot +=
              q[(static_cast<size_t>(t) * nh + h) * hd + i] * k[(static_cast<size_t>(u) * nkv + g) * hd + i];
        s[u] = dot * scale;
        best = std::max(best, s[u]);
      }
      double sum = 0;
      for (double& e : s) sum += (e = std::exp(e - best));
      for (int u = 0; u < n; ++u)
        for (int i = 0; i < hd; ++i)
          out[(static_cast<size_t>(t) * nh + h) * hd + i] +=
              s[u] / sum * v[(static_cast<size_t>(u) * nkv + g) * hd + i];
    }
  }
  return out;
}

}  // namespace

Rows reference_audio_embeddings(const transcribe::voxtral::VoxtralModel& m, const std::vector<float>& mel,
                                int total, int first, int frames) {
  const auto& hp = m.hparams;
  const auto& w = m.weights;
  const int bins = hp.num_mel_bins, d = hp.enc_d_model;
  Rows x(static_cast<size_t>(frames) * bins);
  for (int t = 0; t < frames; ++t)
    for (int b = 0; b < bins; ++b)
      x[static_cast<size_t>(t) * bins + b] = mel[static_cast<size_t>(b) * total + first + t];
  x = conv_gelu(x, frames, bins, d, 1, w.conv0_w, w.conv0_b);
  x = conv_gelu(x, frames, d, d, 2, w.conv1_w, w.conv1_b);
  const int T = frames / 2;
  const std::vector<double> pos = tensor_values(w.pos_emb);
  for (size_t i = 0; i < x.size(); ++i) x[i] += pos[i];
  for (const auto& l : w.enc_layers) {
    Rows h = layer_norm(x, d, l.norm_attn_w, l.norm_attn_b);
    const Rows q = linear(h, d, d, l.q_w, l.q_b);
    const Rows k = linear(h, d, d, l.k_w);
    const Rows v = linear(h, d, d, l.v_w, l.v_b);
    const Rows a = linear(attend(q, k, v, T, hp.enc_n_heads, hp.enc_n_heads, hp.enc_head_dim, false), d, d,
                          l.out_w, l.out_b);
    for (size_t i = 0; i < x.size(); ++i) x[i] += a[i];
    h = layer_norm(x, d, l.norm_ffn_w, l.norm_ffn_b);
    Rows f = linear(h, d, hp.enc_ffn_dim, l.fc1_w, l.fc1_b);
    for (double& e : f) e = gelu(e);
    f = linear(f, hp.enc_ffn_dim, d, l.fc2_w, l.fc2_b);
    for (size_t i = 0; i < x.size(); ++i) x[i] += f[i];
  }
  x = layer_norm(x, d, w.ln_post_w, w.ln_post_b);
  // Rows of d values taken downsample_factor at a time are rows of input_dim values.
  Rows p = linear(x, hp.proj_input_dim, hp.hidden_size, w.proj_linear_1);
  for (double& e : p) e = gelu(e);
  return linear(p, hp.hidden_size, hp.hidden_size, w.proj_linear_2);
}

Rows reference_prompt_rows(const transcribe::voxtral::VoxtralModel& m, const std::vector<int32_t>& prompt,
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

Rows reference_decoder_logits(const transcribe::voxtral::VoxtralModel& m, const Rows& inputs) {
  const auto& hp = m.hparams;
  speech_test::CausalLmReference r =
      speech_test::causal_lm_reference(m.weights, hp.hidden_size, hp.dec_n_heads, hp.dec_n_kv_heads,
                                       hp.dec_head_dim, hp.intermediate_size, hp.rms_norm_eps, hp.rope_theta);
  r.output = m.weights.output;
  return speech_test::reference_causal_lm_logits(r, inputs);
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

}  // namespace voxtral_test

#include "tests/speech/models/qwen3_asr/reference.h"

#include <algorithm>
#include <cmath>

#include "tests/speech/kit/encdec_reference.h"

namespace qwen3_asr_test {
namespace {

using speech_test::tensor_values;

double gelu(double v) {
  return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
}

double silu(double v) {
  return v / (1.0 + std::exp(-v));
}

// y = W x (+ b) over rows of `in` values; W is [out][in].
Rows linear(const Rows& x, int in, int out, const ggml_tensor* w, const ggml_tensor* b = nullptr) {
  const std::vector<double> W = tensor_values(w);
  const std::vector<double> B = b != nullptr ? tensor_values(b) : std::vector<double>();
  const size_t T = x.size() / static_cast<size_t>(in);
  Rows y(T * static_cast<size_t>(out));
  for (size_t t = 0; t < T; ++t)
    for (int o = 0; o < out; ++o) {
      double acc = B.empty() ? 0.0 : B[static_cast<size_t>(o)];
      for (int i = 0; i < in; ++i) acc += W[static_cast<size_t>(o) * in + i] * x[t * in + i];
      y[t * out + o] = acc;
    }
  return y;
}

Rows layer_norm(const Rows& x, int c, const ggml_tensor* w, const ggml_tensor* b) {
  const std::vector<double> W = tensor_values(w), B = tensor_values(b);
  Rows y(x.size());
  for (size_t t = 0; t < x.size() / c; ++t) {
    double mean = 0, var = 0;
    for (int i = 0; i < c; ++i) mean += x[t * c + i];
    mean /= c;
    for (int i = 0; i < c; ++i) var += (x[t * c + i] - mean) * (x[t * c + i] - mean);
    var /= c;
    for (int i = 0; i < c; ++i) y[t * c + i] = (x[t * c + i] - mean) / std::sqrt(var + 1e-5) * W[i] + B[i];
  }
  return y;
}

void rms_norm(double* v, int n, const std::vector<double>& weight, double eps) {
  double ss = 0;
  for (int i = 0; i < n; ++i) ss += v[i] * v[i];
  const double scale = 1.0 / std::sqrt(ss / n + eps);
  for (int i = 0; i < n; ++i) v[i] = v[i] * scale * weight[static_cast<size_t>(i)];
}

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

// Split-half rotation of one head: pairs (i, i + d/2) turn by pos * theta^(-2i/d).
void rope(double* h, int d, int pos, double theta) {
  for (int i = 0; i < d / 2; ++i) {
    const double angle = pos * std::pow(theta, -2.0 * i / d);
    const double a = h[i], b = h[i + d / 2];
    h[i] = a * std::cos(angle) - b * std::sin(angle);
    h[i + d / 2] = a * std::sin(angle) + b * std::cos(angle);
  }
}

std::vector<double> matvec(const std::vector<double>& W, const double* x, int in, int out) {
  std::vector<double> y(static_cast<size_t>(out), 0.0);
  for (int j = 0; j < out; ++j) {
    double acc = 0;
    for (int i = 0; i < in; ++i) acc += W[static_cast<size_t>(j) * in + i] * x[i];
    y[static_cast<size_t>(j)] = acc;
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
  const int H = hp.hidden_size, nh = hp.dec_n_heads, nkv = hp.dec_n_kv_heads, hd = hp.head_dim,
            I = hp.intermediate_size;
  const int G = nkv * hd;
  const int T = static_cast<int>(input.size()) / H;
  const double eps = hp.rms_norm_eps;
  Rows x = input;
  for (const auto& layer : m.weights.dec_layers) {
    const std::vector<double> an = tensor_values(layer.norm_attn), fn = tensor_values(layer.norm_ffn);
    const std::vector<double> Wq = tensor_values(layer.q), Wk = tensor_values(layer.k),
                              Wv = tensor_values(layer.v), Wo = tensor_values(layer.o),
                              qn = tensor_values(layer.q_norm), kn = tensor_values(layer.k_norm),
                              Wg = tensor_values(layer.gate), Wu = tensor_values(layer.up),
                              Wd = tensor_values(layer.down);
    std::vector<std::vector<double>> Q(T), K(T), V(T);
    for (int t = 0; t < T; ++t) {
      std::vector<double> h(x.begin() + t * H, x.begin() + (t + 1) * H);
      rms_norm(h.data(), H, an, eps);
      Q[t] = matvec(Wq, h.data(), H, nh * hd);
      K[t] = matvec(Wk, h.data(), H, G);
      V[t] = matvec(Wv, h.data(), H, G);
      for (int head = 0; head < nh; ++head) {
        rms_norm(Q[t].data() + head * hd, hd, qn, eps);
        rope(Q[t].data() + head * hd, hd, t, hp.rope_theta);
      }
      for (int head = 0; head < nkv; ++head) {
        rms_norm(K[t].data() + head * hd, hd, kn, eps);
        rope(K[t].data() + head * hd, hd, t, hp.rope_theta);
      }
    }
    Rows next = x;
    for (int t = 0; t < T; ++t) {
      std::vector<double> att(static_cast<size_t>(nh * hd), 0.0);
      for (int head = 0; head < nh; ++head) {
        const int kvh = head / (nh / nkv);
        std::vector<double> s(static_cast<size_t>(t + 1));
        double best = -1e300;
        for (int j = 0; j <= t; ++j) {
          double dot = 0;
          for (int i = 0; i < hd; ++i) dot += Q[t][head * hd + i] * K[j][kvh * hd + i];
          s[static_cast<size_t>(j)] = dot / std::sqrt(static_cast<double>(hd));
          best = std::max(best, s[static_cast<size_t>(j)]);
        }
        double sum = 0;
        for (double& e : s) sum += (e = std::exp(e - best));
        for (int j = 0; j <= t; ++j)
          for (int i = 0; i < hd; ++i)
            att[head * hd + i] += s[static_cast<size_t>(j)] / sum * V[j][kvh * hd + i];
      }
      const std::vector<double> o = matvec(Wo, att.data(), nh * hd, H);
      for (int i = 0; i < H; ++i) next[t * H + i] += o[static_cast<size_t>(i)];
      std::vector<double> h(next.begin() + t * H, next.begin() + (t + 1) * H);
      rms_norm(h.data(), H, fn, eps);
      const std::vector<double> g = matvec(Wg, h.data(), H, I), u = matvec(Wu, h.data(), H, I);
      std::vector<double> a(static_cast<size_t>(I));
      for (int i = 0; i < I; ++i)
        a[static_cast<size_t>(i)] = silu(g[static_cast<size_t>(i)]) * u[static_cast<size_t>(i)];
      const std::vector<double> d = matvec(Wd, a.data(), I, H);
      for (int i = 0; i < H; ++i) next[t * H + i] += d[static_cast<size_t>(i)];
    }
    x = std::move(next);
  }
  std::vector<double> last(x.end() - H, x.end());
  rms_norm(last.data(), H, tensor_values(m.weights.output_norm), eps);
  return matvec(tensor_values(m.weights.token_embd), last.data(), H, hp.vocab_size);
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

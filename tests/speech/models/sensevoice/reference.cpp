#include "tests/speech/models/sensevoice/reference.h"

#include <algorithm>
#include <cmath>

#include "ggml-backend.h"
#include "ggml.h"

namespace sensevoice_test {
namespace {

using transcribe::SanmLayerWeights;
using Matrix = std::vector<std::vector<double>>;  // [time][channel]

std::vector<double> read(const ggml_tensor* t) {
  std::vector<float> f(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, f.data(), 0, f.size() * sizeof(float));
  return {f.begin(), f.end()};
}

// y = W x + b with W stored [in, out] (input innermost).
Matrix linear(const Matrix& x, const ggml_tensor* w, const ggml_tensor* b) {
  const size_t in = static_cast<size_t>(w->ne[0]);
  const size_t out = static_cast<size_t>(w->ne[1]);
  const std::vector<double> W = read(w);
  const std::vector<double> B = b != nullptr ? read(b) : std::vector<double>(out, 0.0);
  Matrix y(x.size(), std::vector<double>(out));
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t o = 0; o < out; ++o) {
      double s = B[o];
      for (size_t i = 0; i < in; ++i) s += W[o * in + i] * x[t][i];
      y[t][o] = s;
    }
  return y;
}

Matrix layer_norm(const Matrix& x, const ggml_tensor* w, const ggml_tensor* b) {
  const std::vector<double> W = read(w);
  const std::vector<double> B = read(b);
  Matrix y = x;
  for (auto& row : y) {
    double mean = 0.0;
    for (double v : row) mean += v;
    mean /= static_cast<double>(row.size());
    double var = 0.0;
    for (double v : row) var += (v - mean) * (v - mean);
    var /= static_cast<double>(row.size());
    for (size_t c = 0; c < row.size(); ++c) row[c] = (row[c] - mean) / std::sqrt(var + 1e-12) * W[c] + B[c];
  }
  return y;
}

Matrix add(Matrix a, const Matrix& b) {
  for (size_t t = 0; t < a.size(); ++t)
    for (size_t c = 0; c < a[t].size(); ++c) a[t][c] += b[t][c];
  return a;
}

// Self-attention over the queries, keys and values, plus the FSMN memory of the values.
Matrix sanm_attention(const Matrix& xn, const SanmLayerWeights& w, int heads, int kernel) {
  const Matrix qkv = linear(xn, w.qkv_w, w.qkv_b);
  const size_t T = xn.size();
  const size_t d = qkv[0].size() / 3;
  const size_t dh = d / static_cast<size_t>(heads);
  Matrix att(T, std::vector<double>(d, 0.0));
  for (size_t h = 0; h < static_cast<size_t>(heads); ++h)
    for (size_t tq = 0; tq < T; ++tq) {
      std::vector<double> s(T);
      double mx = -1e300;
      for (size_t tk = 0; tk < T; ++tk) {
        double dot = 0.0;
        for (size_t j = 0; j < dh; ++j) dot += qkv[tq][h * dh + j] * qkv[tk][d + h * dh + j];
        s[tk] = dot / std::sqrt(static_cast<double>(dh));
        mx = std::max(mx, s[tk]);
      }
      double z = 0.0;
      for (double& v : s) z += (v = std::exp(v - mx));
      for (size_t tk = 0; tk < T; ++tk)
        for (size_t j = 0; j < dh; ++j) att[tq][h * dh + j] += s[tk] / z * qkv[tk][2 * d + h * dh + j];
    }
  Matrix out = linear(att, w.out_w, w.out_b);
  const std::vector<double> K = read(w.fsmn_w);  // [kernel, 1, d]
  const int pad = (kernel - 1) / 2;
  for (size_t t = 0; t < T; ++t)
    for (size_t c = 0; c < d; ++c) {
      double m = qkv[t][2 * d + c];
      for (int k = 0; k < kernel; ++k) {
        const long src = static_cast<long>(t) + k - pad;
        if (src >= 0 && src < static_cast<long>(T)) m += K[c * kernel + k] * qkv[src][2 * d + c];
      }
      out[t][c] += m;
    }
  return out;
}

Matrix sanm_ffn(const Matrix& xn, const SanmLayerWeights& w) {
  Matrix h = linear(xn, w.ffn_w1, w.ffn_b1);
  for (auto& row : h)
    for (double& v : row) v = std::max(v, 0.0);
  return linear(h, w.ffn_w2, w.ffn_b2);
}

Matrix sanm_layer(const Matrix& x, const SanmLayerWeights& w, int heads, int kernel, bool first) {
  const Matrix a = sanm_attention(layer_norm(x, w.norm1_w, w.norm1_b), w, heads, kernel);
  const Matrix y = first ? a : add(x, a);
  return add(y, sanm_ffn(layer_norm(y, w.norm2_w, w.norm2_b), w));
}

}  // namespace

std::vector<double> reference_log_probs(const transcribe::sensevoice::SenseVoiceModel& model,
                                        const std::vector<float>& features, int frames, int32_t language_id,
                                        int32_t textnorm_id) {
  const auto& hp = model.hparams;
  const auto& w = model.weights;
  const size_t d_in = static_cast<size_t>(hp.d_input);
  const std::vector<double> embed = read(w.embed);
  const int32_t prefix[4] = {language_id, 1, 2, textnorm_id};
  Matrix x;
  for (int32_t id : prefix) x.emplace_back(embed.begin() + id * d_in, embed.begin() + (id + 1) * d_in);
  for (int t = 0; t < frames; ++t)
    x.emplace_back(features.begin() + t * d_in, features.begin() + (t + 1) * d_in);
  // Sinusoidal positions counted from 1: sines in the first half, cosines in the second.
  const size_t half = d_in / 2;
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t i = 0; i < half; ++i) {
      const double f = std::exp(-static_cast<double>(i) * std::log(10000.0) / static_cast<double>(half - 1));
      const double p = static_cast<double>(t + 1);
      x[t][i] = x[t][i] * std::sqrt(static_cast<double>(hp.d_model)) + std::sin(p * f);
      x[t][half + i] = x[t][half + i] * std::sqrt(static_cast<double>(hp.d_model)) + std::cos(p * f);
    }
  x = sanm_layer(x, w.encoders0, hp.n_heads, hp.kernel_size, true);
  for (const auto& layer : w.encoders) x = sanm_layer(x, layer, hp.n_heads, hp.kernel_size, false);
  x = layer_norm(x, w.after_norm_w, w.after_norm_b);
  for (const auto& layer : w.tp_encoders) x = sanm_layer(x, layer, hp.n_heads, hp.kernel_size, false);
  x = layer_norm(x, w.tp_norm_w, w.tp_norm_b);
  const Matrix logits = linear(x, w.ctc_w, w.ctc_b);
  std::vector<double> out;
  for (const auto& row : logits) {
    const double mx = *std::max_element(row.begin(), row.end());
    double z = 0.0;
    for (double v : row) z += std::exp(v - mx);
    for (double v : row) out.push_back(v - mx - std::log(z));
  }
  return out;
}

}  // namespace sensevoice_test

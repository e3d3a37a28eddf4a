#include "tests/speech/kit/sanm_reference.h"

#include <algorithm>
#include <cmath>

#include "tests/speech/kit/encdec_reference.h"

namespace speech_test {
namespace {

using transcribe::SanmLayerWeights;

// Self-attention over the queries, keys and values, plus the FSMN memory of the values.
Matrix sanm_attention(const Matrix& xn, const SanmLayerWeights& w, int heads, int kernel) {
  const Matrix qkv = sanm_ref_linear(xn, w.qkv_w, w.qkv_b);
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
  Matrix out = sanm_ref_linear(att, w.out_w, w.out_b);
  const std::vector<double> K = tensor_values(w.fsmn_w);  // [kernel, 1, d]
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
  Matrix h = sanm_ref_linear(xn, w.ffn_w1, w.ffn_b1);
  for (auto& row : h)
    for (double& v : row) v = std::max(v, 0.0);
  return sanm_ref_linear(h, w.ffn_w2, w.ffn_b2);
}

}  // namespace

Matrix sanm_ref_linear(const Matrix& x, const ggml_tensor* w, const ggml_tensor* b) {
  const size_t in = static_cast<size_t>(w->ne[0]);
  const size_t out = static_cast<size_t>(w->ne[1]);
  const std::vector<double> W = tensor_values(w);
  const std::vector<double> B = b != nullptr ? tensor_values(b) : std::vector<double>(out, 0.0);
  Matrix y(x.size(), std::vector<double>(out));
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t o = 0; o < out; ++o) {
      double s = B[o];
      for (size_t i = 0; i < in; ++i) s += W[o * in + i] * x[t][i];
      y[t][o] = s;
    }
  return y;
}

Matrix sanm_ref_layer_norm(const Matrix& x, const ggml_tensor* w, const ggml_tensor* b, double eps) {
  const std::vector<double> W = tensor_values(w);
  const std::vector<double> B = tensor_values(b);
  Matrix y = x;
  for (auto& row : y) {
    double mean = 0.0;
    for (double v : row) mean += v;
    mean /= static_cast<double>(row.size());
    double var = 0.0;
    for (double v : row) var += (v - mean) * (v - mean);
    var /= static_cast<double>(row.size());
    for (size_t c = 0; c < row.size(); ++c) row[c] = (row[c] - mean) / std::sqrt(var + eps) * W[c] + B[c];
  }
  return y;
}

Matrix sanm_ref_add(Matrix a, const Matrix& b) {
  for (size_t t = 0; t < a.size(); ++t)
    for (size_t c = 0; c < a[t].size(); ++c) a[t][c] += b[t][c];
  return a;
}

Matrix sanm_ref_layer(const Matrix& x, const SanmLayerWeights& w, int heads, int kernel, bool first) {
  const Matrix a = sanm_attention(sanm_ref_layer_norm(x, w.norm1_w, w.norm1_b), w, heads, kernel);
  const Matrix y = first ? a : sanm_ref_add(x, a);
  return sanm_ref_add(y, sanm_ffn(sanm_ref_layer_norm(y, w.norm2_w, w.norm2_b), w));
}

void sanm_ref_embed_positions(Matrix& x, int d_model) {
  if (x.empty()) return;
  const size_t half = x[0].size() / 2;
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t i = 0; i < half; ++i) {
      const double f = std::exp(-static_cast<double>(i) * std::log(10000.0) / static_cast<double>(half - 1));
      const double p = static_cast<double>(t + 1);
      x[t][i] = x[t][i] * std::sqrt(static_cast<double>(d_model)) + std::sin(p * f);
      x[t][half + i] = x[t][half + i] * std::sqrt(static_cast<double>(d_model)) + std::cos(p * f);
    }
}

}  // namespace speech_test

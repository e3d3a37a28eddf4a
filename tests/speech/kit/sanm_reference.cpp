/*
 * Rebuilds a SAN-M layer over rows of doubles: attention with a convolution of its values added,
 * then a ReLU feed-forward, each fed by its own layer norm. The positions are written into the
 * input in place and belong before the first layer.
 */
#include "tests/speech/kit/sanm_reference.h"

#include <algorithm>
#include <cmath>

#include "tests/speech/kit/encdec_reference.h"

namespace speech_test {
namespace {

using transcribe::SanmLayerWeights;

// Self-attention over the queries, keys and values, plus the FSMN memory of the values.
Matrix sanm_attention(const Matrix& xn, const SanmLayerWeights& w, int heads, int kernel) {
  const Matrix qkv = matrix_linear(xn, w.qkv_w, w.qkv_b);
  const size_t T = xn.size();
  // One projection yields queries, keys and values side by side, so its width must be a multiple
  // of 3. Reading row 0 requires a non-empty input.
  const size_t d = qkv[0].size() / 3;
  Matrix q(T), k(T), v(T);
  for (size_t t = 0; t < T; ++t) {
    q[t].assign(qkv[t].begin(), qkv[t].begin() + d);
    k[t].assign(qkv[t].begin() + d, qkv[t].begin() + 2 * d);
    v[t].assign(qkv[t].begin() + 2 * d, qkv[t].end());
  }
  Matrix out = matrix_linear(matrix_attention(q, k, v, heads), w.out_w, w.out_b);
  const std::vector<double> K = tensor_values(w.fsmn_w);  // [kernel, 1, d]
  const int pad = (kernel - 1) / 2;
  for (size_t t = 0; t < T; ++t)
    for (size_t c = 0; c < d; ++c) {
      // The memory starts from the value itself, a shortcut around the convolution. Rows beyond
      // either end count as zero; a kernel of 11 reaches 5 rows each way.
      double m = v[t][c];
      for (int j = 0; j < kernel; ++j) {
        const long src = static_cast<long>(t) + j - pad;
        if (src >= 0 && src < static_cast<long>(T)) m += K[c * kernel + j] * v[src][c];
      }
      out[t][c] += m;
    }
  return out;
}

Matrix sanm_ffn(const Matrix& xn, const SanmLayerWeights& w) {
  Matrix h = matrix_linear(xn, w.ffn_w1, w.ffn_b1);
  for (auto& row : h)
    for (double& e : row) e = std::max(e, 0.0);
  return matrix_linear(h, w.ffn_w2, w.ffn_b2);
}

}  // namespace

Matrix sanm_ref_layer(const Matrix& x, const SanmLayerWeights& w, int heads, int kernel, bool first) {
  const Matrix a = sanm_attention(matrix_layer_norm(x, w.norm1_w, w.norm1_b, kSanmNormEps), w, heads, kernel);
  const Matrix y = first ? a : matrix_add(x, a);
  return matrix_add(y, sanm_ffn(matrix_layer_norm(y, w.norm2_w, w.norm2_b, kSanmNormEps), w));
}

void sanm_ref_embed_positions(Matrix& x, int d_model) {
  if (x.empty()) return;
  const size_t half = x[0].size() / 2;
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t i = 0; i < half; ++i) {
      // Dividing by half - 1 makes the last frequency exactly 1/10000: half = 3 gives 1, 0.01 and
      // 0.0001. Rows therefore need at least 4 values.
      const double f = std::exp(-static_cast<double>(i) * std::log(10000.0) / static_cast<double>(half - 1));
      const double p = static_cast<double>(t + 1);
      x[t][i] = x[t][i] * std::sqrt(static_cast<double>(d_model)) + std::sin(p * f);
      x[t][half + i] = x[t][half + i] * std::sqrt(static_cast<double>(d_model)) + std::cos(p * f);
    }
}

}  // namespace speech_test

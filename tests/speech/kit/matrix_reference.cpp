/*
 * Computes linear layers, layer norm, sums, rotary embedding and attention with plain loops in
 * double precision, as references to compare against. Activations are rows of channels, one row
 * for each time step, while weights come from ggml tensors as flat arrays. Attention does not
 * rotate its inputs, so a caller wanting positions applies the rotary step to queries and keys
 * first.
 */
#include "tests/speech/kit/matrix_reference.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"
#include "tests/speech/kit/reference_ops.h"

namespace speech_test {

Matrix matrix_linear(const Matrix& x, const ggml_tensor* w, const ggml_tensor* b, size_t out) {
  if (out == 0) out = static_cast<size_t>(b != nullptr ? b->ne[0] : w->ne[1]);
  const size_t in = x.empty() ? 0 : x[0].size();
  const std::vector<double> W = ref::values(w);
  const std::vector<double> B = b != nullptr ? ref::values(b) : std::vector<double>(out, 0.0);
  Matrix y(x.size(), std::vector<double>(out));
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t o = 0; o < out; ++o) {
      double s = B[o];
      // Each output's weights lie together: with three inputs, output 1 and input 2 use W[1 * 3 +
      // 2], which is W[5].
      for (size_t i = 0; i < in; ++i) s += W[o * in + i] * x[t][i];
      y[t][o] = s;
    }
  return y;
}

Matrix matrix_layer_norm(const Matrix& x, const ggml_tensor* w, const ggml_tensor* b, double eps) {
  const std::vector<double> W = ref::values(w);
  const std::vector<double> B = ref::values(b);
  Matrix y = x;
  for (auto& row : y) {
    double mean = 0.0, var = 0.0;
    for (double v : row) mean += v;
    mean /= static_cast<double>(row.size());
    for (double v : row) var += (v - mean) * (v - mean);
    var /= static_cast<double>(row.size());
    // The variance divides by the row's length, not by one less, and `eps` sits inside the root.
    // With `eps` 0, the row {1, 3} has mean 2 and variance 1 and becomes {-1, 1} before weight and
    // bias.
    for (size_t c = 0; c < row.size(); ++c)
      row[c] = (row[c] - mean) / std::sqrt(var + eps) * W[c] + (B.empty() ? 0.0 : B[c]);
  }
  return y;
}

// `a` is taken by value and returned as the sum, so its shape decides the loops and `b` must cover
// it.
Matrix matrix_add(Matrix a, const Matrix& b, double scale) {
  for (size_t t = 0; t < a.size(); ++t)
    for (size_t c = 0; c < a[t].size(); ++c) a[t][c] += scale * b[t][c];
  return a;
}

void matrix_rope_split_half(Matrix& x, int heads, double base) {
  const size_t hd = x.empty() ? 0 : x[0].size() / static_cast<size_t>(heads);
  const size_t half = hd / 2;
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t h = 0; h < static_cast<size_t>(heads); ++h)
      for (size_t i = 0; i < half; ++i) {
        // Width 8 with two heads gives `hd` 4 and `half` 2; for i = 1 and base 10000 the angle
        // grows by 10000^-0.5 = 0.01 a row. Row 0 has angle 0 and stays unchanged.
        const double theta = static_cast<double>(t) * std::pow(base, -2.0 * static_cast<double>(i) / hd);
        // Both halves are read before either is written, since the second result still needs the
        // old first value.
        const double x0 = x[t][h * hd + i];
        const double x1 = x[t][h * hd + half + i];
        x[t][h * hd + i] = x0 * std::cos(theta) - x1 * std::sin(theta);
        x[t][h * hd + half + i] = x0 * std::sin(theta) + x1 * std::cos(theta);
      }
}

Matrix matrix_attention(const Matrix& q, const Matrix& k, const Matrix& v, int heads) {
  const size_t T = q.size();
  const size_t d = T == 0 ? 0 : q[0].size();
  const size_t hd = d / static_cast<size_t>(heads);
  Matrix h(T, std::vector<double>(d, 0.0));
  for (size_t hh = 0; hh < static_cast<size_t>(heads); ++hh)
    for (size_t tq = 0; tq < T; ++tq) {
      std::vector<double> s(k.size());
      double mx = -1e300;
      for (size_t tk = 0; tk < k.size(); ++tk) {
        double dot = 0.0;
        for (size_t j = 0; j < hd; ++j) dot += q[tq][hh * hd + j] * k[tk][hh * hd + j];
        // Stores the scaled score and tracks the largest in one step.
        mx = std::max(mx, s[tk] = dot / std::sqrt(static_cast<double>(hd)));
      }
      double z = 0.0;
      // Subtracting the maximum keeps the exponentials from overflowing without changing their
      // ratios: scores 1000 and 999 become 1 and about 0.368. Each result is stored back into `s`
      // while `z` sums them, so the division below makes the weights add up to one.
      for (double& e : s) z += (e = std::exp(e - mx));
      for (size_t tk = 0; tk < k.size(); ++tk)
        for (size_t j = 0; j < hd; ++j) h[tq][hh * hd + j] += s[tk] / z * v[tk][hh * hd + j];
    }
  return h;
}

}  // namespace speech_test

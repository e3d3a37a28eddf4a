/*
 * Computes activations, a linear layer and a layer norm with plain loops in double precision,
 * reading weights through tensor_values. Row counts are not passed in but follow from the size of
 * the input divided by its width, so the width has to divide that size.
 */
#include "tests/speech/kit/dense_reference.h"

#include <cmath>

#include "tests/speech/kit/encdec_reference.h"

namespace speech_test::dense {

double gelu(double v) {
  return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
}

double silu(double v) {
  return v / (1.0 + std::exp(-v));
}

Rows linear(const Rows& x, int in, int out, const ggml_tensor* w, const ggml_tensor* b) {
  const std::vector<double> W = tensor_values(w);
  const std::vector<double> B = b != nullptr ? tensor_values(b) : std::vector<double>();
  const size_t T = x.size() / static_cast<size_t>(in);
  Rows y(T * static_cast<size_t>(out));
  for (size_t t = 0; t < T; ++t)
    for (int o = 0; o < out; ++o) {
      double acc = B.empty() ? 0.0 : B[static_cast<size_t>(o)];
      // Weights are stored by output row: with in = 3, output 2 and input 1 read W[7].
      for (int i = 0; i < in; ++i) acc += W[static_cast<size_t>(o) * in + i] * x[t * in + i];
      y[t * out + o] = acc;
    }
  return y;
}

Rows layer_norm(const Rows& x, int c, const ggml_tensor* w, const ggml_tensor* b, double eps) {
  const std::vector<double> W = tensor_values(w), B = tensor_values(b);
  Rows y(x.size());
  for (size_t t = 0; t < x.size() / c; ++t) {
    double mean = 0, var = 0;
    for (int i = 0; i < c; ++i) mean += x[t * c + i];
    mean /= c;
    for (int i = 0; i < c; ++i) var += (x[t * c + i] - mean) * (x[t * c + i] - mean);
    var /= c;
    // The variance divides by c, not c - 1, and eps sits inside the root, so a row of equal values
    // yields just B instead of dividing by zero.
    for (int i = 0; i < c; ++i) y[t * c + i] = (x[t * c + i] - mean) / std::sqrt(var + eps) * W[i] + B[i];
  }
  return y;
}

}  // namespace speech_test::dense

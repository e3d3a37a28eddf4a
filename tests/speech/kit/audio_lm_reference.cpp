/*
 * Computes an RMS norm and a GELU-activated convolution in plain double-precision loops over flat
 * row-major vectors, as independent functions without shared state.
 */
#include "tests/speech/kit/audio_lm_reference.h"

#include <cmath>
#include <cstddef>

namespace speech_test::ref {

Rows rms_norm(const Rows& x, int c, const std::vector<double>& W, double eps) {
  Rows y(x.size());
  for (size_t t = 0; t < x.size() / c; ++t) {
    double ss = 0;
    for (int i = 0; i < c; ++i) ss += x[t * c + i] * x[t * c + i];
    const double scale = 1.0 / std::sqrt(ss / c + eps);
    for (int i = 0; i < c; ++i) y[t * c + i] = x[t * c + i] * scale * W[i];
  }
  return y;
}

Rows conv3_gelu(const Rows& x, int T, int in, int out, int stride, int left, int right, const ggml_tensor* w,
                const ggml_tensor* b) {
  const std::vector<double> K = values(w), B = values(b);
  // Counts the window positions over the padded length: T = 10 with one zero frame on each side
  // and stride 2 gives 9 / 2 + 1 = 5 output frames.
  const int T_out = (T + left + right - 3) / stride + 1;
  Rows y(static_cast<size_t>(T_out) * out);
  for (int t = 0; t < T_out; ++t)
    for (int o = 0; o < out; ++o) {
      double acc = B[o];
      for (int c = 0; c < in; ++c)
        for (int k = 0; k < 3; ++k) {
          const int src = t * stride + k - left;
          // Padding frames are zero and would add nothing, so they are skipped instead of stored.
          if (src < 0 || src >= T) continue;
          acc += K[(static_cast<size_t>(o) * in + c) * 3 + k] * x[static_cast<size_t>(src) * in + c];
        }
      y[static_cast<size_t>(t) * out + o] = gelu(acc);
    }
  return y;
}

}  // namespace speech_test::ref

#include "speech/models/whisper/layer_norm_row.h"

#include <cmath>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace transcribe::whisper {
namespace {

// The row's values summed one after another in double, as ggml's norm sums them.
double row_total(const float* x, int64_t n) {
  double total = 0.0;
  for (int64_t i = 0; i < n; ++i) total += static_cast<double>(x[i]);
  return total;
}

// The rest of ggml's norm from the row's total: the variance from ggml's centred sum of squares,
// which adds each eight values' squares in float (halves, then pairs, then the last two) to a
// double; then the scale, the weight's product and the bias's sum.
void normalize_row(const float* x, int64_t n, double total, float eps, const float* w, const float* b,
                   float* y) {
  const float sum = static_cast<float>(total);
  const float mean = sum / static_cast<float>(n);
  double squares = 0.0;
  int64_t i = 0;
#if defined(__AVX2__)
  for (; i + 7 < n; i += 8) {
    __m256 v = _mm256_sub_ps(_mm256_loadu_ps(x + i), _mm256_set1_ps(mean));
    _mm256_storeu_ps(y + i, v);
    v = _mm256_mul_ps(v, v);
    __m128 h = _mm_add_ps(_mm256_extractf128_ps(v, 1), _mm256_castps256_ps128(v));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    squares += static_cast<double>(_mm_cvtss_f32(h));
  }
#endif
  for (; i < n; ++i) {
    float v = x[i] - mean;
    y[i] = v;
    v *= v;
    squares += static_cast<double>(v);
  }
  const float variance = static_cast<float>(squares / static_cast<double>(n));
  const float scale = 1.0f / std::sqrt(variance + eps);
  for (int64_t k = 0; k < n; ++k) y[k] *= scale;
  if (w != nullptr)
    for (int64_t k = 0; k < n; ++k) y[k] = y[k] * w[k];
  if (b != nullptr)
    for (int64_t k = 0; k < n; ++k) y[k] = y[k] + b[k];
}

}  // namespace

void layer_norm_row(const float* x, int64_t n, float eps, const float* w, const float* b, float* y) {
  normalize_row(x, n, row_total(x, n), eps, w, b, y);
}

void layer_norm_rows(const float* x, int64_t n, int64_t rows, float eps, const float* w, const float* b,
                     float* y) {
  // A row's sum is a chain of dependent additions; eight rows summed side by side keep the
  // adders busy, and each row's sum is still its own values added in order.
  constexpr int64_t kRows = 8;
  int64_t r = 0;
  for (; r + kRows <= rows; r += kRows) {
    double totals[kRows] = {};
    const float* block = x + r * n;
    for (int64_t i = 0; i < n; ++i)
      for (int64_t k = 0; k < kRows; ++k) totals[k] += static_cast<double>(block[k * n + i]);
    for (int64_t k = 0; k < kRows; ++k)
      normalize_row(block + k * n, n, totals[k], eps, w, b, y + (r + k) * n);
  }
  for (; r < rows; ++r) layer_norm_row(x + r * n, n, eps, w, b, y + r * n);
}

}  // namespace transcribe::whisper

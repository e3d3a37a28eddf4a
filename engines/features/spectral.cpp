/*
 * Computes the sample weights for a frame and the matrix that sums FFT bins into mel bands; both
 * are built afresh on each call.
 */
#include "engines/features/spectral.h"

#include <cmath>

namespace parlen::onnx {

namespace {
constexpr float kTwoPi = 6.2831855f;

float hz_to_mel(float hz) {
  return 1127.0f * std::log(1.0f + hz / 700.0f);
}
float mel_to_hz(float mel) {
  return 700.0f * (std::exp(mel / 1127.0f) - 1.0f);
}
}  // namespace

std::vector<float> make_window(WindowKind kind, size_t length) {
  std::vector<float> w(length);
  const auto n = static_cast<float>(length);
  for (size_t i = 0; i < length; ++i) {
    const auto x = static_cast<float>(i);
    // A Hann window of 4 is 0, 0.5, 1, 0.5, while Hamming starts and ends at 0.08.
    w[i] = kind == WindowKind::Hann ? 0.5f * (1.0f - std::cos(kTwoPi * x / n))
                                    : 0.54f - 0.46f * std::cos(kTwoPi * x / (n - 1.0f));
  }
  return w;
}

FeatureMatrix build_mel_filterbank(size_t n_mels, size_t n_fft, float sample_rate, float f_min, float f_max) {
  const size_t bins = n_fft / 2 + 1;
  FeatureMatrix fb{n_mels, bins, std::vector<float>(n_mels * bins, 0.0f)};
  const float mel_lo = hz_to_mel(f_min), mel_hi = hz_to_mel(f_max);
  std::vector<float> edge(n_mels + 2);
  // There are two more edges than filters, evenly spaced in mel: filter m rises from edge m to m +
  // 1 and falls to m + 2, so neighbours overlap.
  for (size_t p = 0; p < edge.size(); ++p) {
    const float mel = mel_lo + (mel_hi - mel_lo) * static_cast<float>(p) / static_cast<float>(n_mels + 1);
    edge[p] = mel_to_hz(mel) * static_cast<float>(n_fft) / sample_rate;
  }
  for (size_t m = 0; m < n_mels; ++m) {
    const float l = edge[m], c = edge[m + 1], r = edge[m + 2];
    float* row = fb.row(m);
    for (size_t k = 0; k < bins; ++k) {
      const auto x = static_cast<float>(k);
      // The strict comparisons also rule out division by zero, since either branch needs its side
      // to have width. Edges 1, 3, 5 give bins 2, 3, 4 the weights 0.5, 1, 0.5.
      if (l < x && x < c)
        row[k] = (x - l) / (c - l);
      else if (c <= x && x < r)
        row[k] = (r - x) / (r - c);
    }
  }
  return fb;
}

}  // namespace parlen::onnx

/*
 * Turns blocks of samples into smoothed bar heights. The constructor fixes what depends on the
 * rate: transform length, window, the bin range of each band and the FFT plan. feed() reuses these
 * for each block, transforms in place in spectrum_, the memory the plan is bound to, and
 * overwrites levels_, which the callback receives by reference.
 */
#include "src/audio_toolkit/audio/visualizer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "src/audio_toolkit/audio/fft_plans.h"

namespace parlen::audio {

size_t visualizer_transform_length(uint32_t rate) {
  // 48000 Hz gives 1600, nearest to 2048; 16000 Hz gives 533, nearest to 512.
  const auto target = static_cast<long long>(std::llround(rate / 30.0));
  size_t best = 256;
  for (size_t n : {256, 512, 1024, 2048}) {
    if (std::llabs(static_cast<long long>(n) - target) < std::llabs(static_cast<long long>(best) - target))
      best = n;
  }
  return best;
}

// n_ is declared before window_, so it is already set when window_ takes its size.
AudioVisualizer::AudioVisualizer(uint32_t rate) : n_(visualizer_transform_length(rate)), window_(n_) {
  for (size_t i = 0; i < n_; ++i)
    window_[i] =
        0.5f *
        (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(n_)));
  const float nyquist = static_cast<float>(rate) / 2.0f;
  const float lo = std::min(nyquist, 400.0f), hi = std::min(nyquist, 4000.0f);
  const float n = static_cast<float>(n_), r = static_cast<float>(rate);
  for (size_t i = 0; i < kLevelCount; ++i) {
    const float a = static_cast<float>(i) / 16.0f, b = static_cast<float>(i + 1) / 16.0f;
    // At 48 kHz band 8 starts at 400 + 0.25 * 3600 = 1300 Hz, which is bin 55 of 2048.
    const float f_start = lo + a * a * (hi - lo), f_end = lo + b * b * (hi - lo);
    auto start = static_cast<size_t>(std::trunc(f_start * n / r));
    auto end = static_cast<size_t>(std::trunc(f_end * n / r));
    // Narrow low bands can round to no bins: at 48 kHz band 0 has 17 at both ends and becomes 17
    // to 18.
    if (end <= start) end = start + 1;
    bands_.emplace_back(std::min(start, n_ / 2), std::min(end, n_ / 2));
  }
  spectrum_ = fftwf_alloc_complex(n_);
  std::fill_n(&spectrum_[0][0], 2 * n_, 0.0f);
  plan_ = plan_dft_forward(static_cast<int>(n_), spectrum_, spectrum_);
  buffer_.reserve(n_ * 2);
  levels_.resize(kLevelCount);
}

// The plan stays usable because the spectrum memory keeps its address; the nulled pointers leave
// ownership with the new object.
AudioVisualizer::AudioVisualizer(AudioVisualizer&& other) noexcept
    : n_(other.n_),
      window_(std::move(other.window_)),
      bands_(std::move(other.bands_)),
      spectrum_(std::exchange(other.spectrum_, nullptr)),
      buffer_(std::move(other.buffer_)),
      plan_(std::exchange(other.plan_, nullptr)),
      levels_(std::move(other.levels_)) {}

AudioVisualizer::~AudioVisualizer() {
  destroy_plan(plan_);
  if (spectrum_) fftwf_free(spectrum_);
}

void AudioVisualizer::feed(std::span<const float> samples, const LevelCallback* callback) {
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  if (buffer_.size() < n_) return;
  float mean = 0.0f;
  for (size_t i = 0; i < n_; ++i) mean += buffer_[i];
  mean /= static_cast<float>(n_);
  for (size_t i = 0; i < n_; ++i) {
    // Subtracting the mean keeps a constant offset from leaking into the lowest bands.
    spectrum_[i][0] = (buffer_[i] - mean) * window_[i];
    spectrum_[i][1] = 0.0f;
  }
  fftwf_execute(plan_);
  const float nf = static_cast<float>(n_);
  for (size_t b = 0; b < kLevelCount; ++b) {
    const auto [s, e] = bands_[b];
    float level = 0.0f;
    if (s < e && e <= n_ / 2) {
      float power = 0.0f;
      for (size_t k = s; k < e; ++k)
        power += spectrum_[k][0] * spectrum_[k][0] + spectrum_[k][1] * spectrum_[k][1];
      power /= static_cast<float>(e - s);
      const float db = power > 1e-12f ? 20.0f * std::log10(std::sqrt(power) / nf) : -80.0f;
      // Maps -68 dB to 0 and -30 dB to 1; -49 dB gives 0.5, which the curve below lifts to about
      // 0.74.
      const float v = std::clamp((db + 68.0f) / 38.0f, 0.0f, 1.0f);
      level = std::clamp(std::pow(1.3f * v, 0.7f), 0.0f, 1.0f);
    }
    levels_[b] = level;
  }
  // Runs in place, so the left neighbour is already smoothed and the right one is not; the two end
  // bars stay as they are.
  for (size_t k = 1; k + 1 < kLevelCount; ++k)
    levels_[k] = 0.15f * levels_[k - 1] + 0.7f * levels_[k] + 0.15f * levels_[k + 1];
  // Samples beyond the first n_ are dropped too, so one call yields at most one set of levels.
  buffer_.clear();
  if (callback && *callback) (*callback)(levels_);
}

}  // namespace parlen::audio

/*
 * Turns samples into rows of log-mel energies and offers two further steps on such rows, stacking
 * and mean/deviation scaling, which callers apply themselves. compute_log_mel_features counts the
 * frames, has power_spectra transform each one through a callback that writes its windowed
 * samples, multiplies the spectra by the mel filters and takes the logarithm. Whether
 * config.preemphasis is set picks the branch, and with it the padding, the transform length and
 * the floor under the logarithm.
 */
#include "engines/features/log_mel.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/blas_threads.h"
#include "engines/features/fft_plan.h"
#include "engines/features/spectral.h"

namespace parlen::onnx {

namespace {

size_t next_power_of_two(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// With 16000 samples, a window of 400 and a hop of 160, the padded count is 100 and the unpadded
// one is (16000 - 400) / 160 + 1 = 98. Clearing snip_edges matters only when preemphasis is set.
size_t frame_count(const FeatureConfig& config, size_t n) {
  const size_t w = config.window_length, h = std::max<size_t>(config.hop_length, 1);
  if (config.preemphasis && !config.snip_edges) return (n + h - 1) / h;
  return n < w ? 0 : (n - w) / h + 1;
}

// Power spectra of every frame: frames rows of n_fft/2 + 1 values, every one written, so the
// buffer is not cleared first. `fill` writes frame t's n_fft time samples (windowed,
// zero-padded) into the buffer.
template <class Fill>
std::unique_ptr<float[]> power_spectra(size_t frames, size_t n_fft, Fill&& fill) {
  const size_t bins = n_fft / 2 + 1;
  auto power = std::make_unique_for_overwrite<float[]>(frames * bins);
  const fftwf_plan plan = real_fft_plan(static_cast<int>(n_fft));
  FftwFloats in(fftwf_alloc_real(n_fft));
  FftwComplex out(fftwf_alloc_complex(bins));
  for (size_t t = 0; t < frames; ++t) {
    fill(t, in.get());
    fftwf_execute_dft_r2c(plan, in.get(), out.get());
    float* row = power.get() + t * bins;
    for (size_t k = 0; k < bins; ++k) row[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
  }
  return power;
}

// frames × n_mels energies: power (frames × bins) times the filter matrix transposed.
FeatureMatrix mel_energies(const float* power, size_t frames, const FeatureMatrix& filters) {
  FeatureMatrix mel{frames, filters.rows, std::vector<float>(frames * filters.rows)};
  if (frames == 0) return mel;
  keep_blas_on_calling_thread();
  // The beta of 0 makes this overwrite mel. power must have filters.cols values per row, which
  // holds because callers use one transform length for both.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(frames),
              static_cast<int>(filters.rows), static_cast<int>(filters.cols), 1.0f, power,
              static_cast<int>(filters.cols), filters.values.data(), static_cast<int>(filters.cols), 0.0f,
              mel.values.data(), static_cast<int>(mel.cols));
  return mel;
}

}  // namespace

FeatureConfig sense_voice_feature_config(bool normalize_samples) {
  FeatureConfig c;
  c.n_mels = 80;
  c.window_length = 400;
  c.hop_length = 160;
  c.window = WindowKind::Hamming;
  c.f_min = 20;
  c.preemphasis = 0.97f;
  c.snip_edges = true;
  c.normalize_samples = normalize_samples;
  return c;
}

FeatureConfig gigaam_feature_config() {
  FeatureConfig c;
  c.n_mels = 64;
  c.window_length = 320;
  c.hop_length = 160;
  c.window = WindowKind::Hann;
  c.f_min = 0;
  c.f_max = 8000;
  c.snip_edges = false;
  c.normalize_samples = true;
  return c;
}

FeatureMatrix compute_log_mel_features(std::span<const float> samples, const FeatureConfig& config) {
  const size_t w = config.window_length, h = std::max<size_t>(config.hop_length, 1);
  const size_t frames = frame_count(config, samples.size());
  if (frames == 0) return FeatureMatrix{0, config.n_mels, {}};
  const float sr = static_cast<float>(config.sample_rate);
  const float f_max = config.f_max.value_or(sr / 2.0f);
  const std::vector<float> window = make_window(config.window, w);

  if (config.preemphasis) {
    const float alpha = *config.preemphasis;
    // With normalize_samples off, a sample of 0.5 is raised to 16384 here.
    const float scale = config.normalize_samples ? 1.0f : 32768.0f;
    const size_t n_fft = next_power_of_two(w);
    std::vector<float> frame(w);
    const auto power = power_spectra(frames, n_fft, [&](size_t t, float* buffer) {
      for (size_t j = 0; j < w; ++j) {
        // A padded last frame can run past the input: 1000 samples at hop 160 give 7 frames, the
        // last starting at 960 with 40 real samples and zeros after them.
        const size_t i = t * h + j;
        frame[j] = i < samples.size() ? samples[i] * scale : 0.0f;
      }
      // Goes from the end backwards so that frame[j - 1] is still the unfiltered sample; the first
      // sample has no predecessor and uses itself.
      for (size_t j = w - 1; j > 0; --j) frame[j] -= alpha * frame[j - 1];
      frame[0] *= 1.0f - alpha;
      for (size_t j = 0; j < w; ++j) buffer[j] = frame[j] * window[j];
      std::fill(buffer + w, buffer + n_fft, 0.0f);
    });
    FeatureMatrix mel = mel_energies(power.get(), frames,
                                     build_mel_filterbank(config.n_mels, n_fft, sr, config.f_min, f_max));
    // The floor keeps silence finite, at about -23.03.
    for (float& v : mel.values) v = std::log(std::max(v, 1e-10f));
    return mel;
  }

  // Indexing stays within samples because, without preemphasis, frame_count admits only frames
  // that fit whole. The transform length is w itself, not rounded up.
  const auto power = power_spectra(frames, w, [&](size_t t, float* buffer) {
    for (size_t j = 0; j < w; ++j) buffer[j] = samples[t * h + j] * window[j];
  });
  FeatureMatrix mel =
      mel_energies(power.get(), frames, build_mel_filterbank(config.n_mels, w, sr, config.f_min, f_max));
  for (float& v : mel.values) v = std::log(std::clamp(v, 1e-9f, 1e9f));
  return mel;
}

FeatureMatrix apply_lfr(const FeatureMatrix& features, size_t m, size_t n) {
  const size_t d = features.cols;
  if (m == 0 || n == 0 || features.rows < m) return FeatureMatrix{0, m * d, {}};
  // With 20 rows, m = 7 and n = 6 this is 13 / 6 + 1 = 3 rows, starting at 0, 6 and 12; row 19 is
  // dropped.
  const size_t rows = (features.rows - m) / n + 1;
  FeatureMatrix out{rows, m * d, std::vector<float>(rows * m * d)};
  // One copy takes m rows at once, so it relies on rows lying back to back.
  for (size_t i = 0; i < rows; ++i) std::memcpy(out.row(i), features.row(i * n), m * d * sizeof(float));
  return out;
}

void apply_cmvn(FeatureMatrix& features, std::span<const float> neg_mean, std::span<const float> inv_stddev) {
  const size_t d = std::min({features.cols, neg_mean.size(), inv_stddev.size()});
  for (size_t r = 0; r < features.rows; ++r) {
    float* row = features.row(r);
    for (size_t c = 0; c < d; ++c) row[c] = (row[c] + neg_mean[c]) * inv_stddev[c];
  }
}

}  // namespace parlen::onnx

/*
 * Holds compute_log_mel_features against two references written out here: one in double precision
 * with a naive DFT, compared within a tolerance, and one on the same FFT and BLAS libraries,
 * compared bit for bit. Both take their transform size and frame count from framing_of, and in
 * both a set preemphasis selects the fbank pipeline. The remaining tests pin frame counts, the
 * floor for silence and the sample scale, then check the filter bank, frame stacking and
 * normalisation on small inputs.
 */
#include <cblas.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engines/features/fft_plan.h"
#include "engines/features/log_mel.h"
#include "engines/features/spectral.h"

namespace parlen::onnx {
namespace {

// The framing both references read off the configuration: the transform size (the window, or
// for the fbank pipelines the next power of two) and the number of frames of `n` samples.
struct Framing {
  size_t n_fft;
  size_t frames;
};
Framing framing_of(const FeatureConfig& c, size_t n) {
  const size_t w = c.window_length, h = c.hop_length;
  const bool fbank = c.preemphasis.has_value();
  size_t n_fft = w;
  // A window of 400 samples gets a transform of 512 points; the plain pipeline transforms exactly
  // the window.
  if (fbank) {
    n_fft = 1;
    while (n_fft < w) n_fft <<= 1;
  }
  // Without edge snipping each started hop gives a frame: 161 samples at hop 160 give (161 + 159)
  // / 160 = 2. Otherwise only whole windows count: 560 samples with window 400 give (560 - 400) /
  // 160 + 1 = 2. The test n < w must come before the subtraction, which is unsigned and would
  // wrap.
  const size_t frames = fbank && !c.snip_edges ? (n + h - 1) / h : n < w ? 0 : (n - w) / h + 1;
  return {n_fft, frames};
}

// The pipelines written out plainly in double precision, with a naive DFT.
std::vector<std::vector<double>> reference_features(const std::vector<float>& samples,
                                                    const FeatureConfig& c) {
  const size_t w = c.window_length, h = c.hop_length;
  const bool fbank = c.preemphasis.has_value();
  const auto [n_fft, frames] = framing_of(c, samples.size());
  const double sr = c.sample_rate, f_max = c.f_max.value_or(sr / 2);
  auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
  auto hz = [](double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); };
  // Filter m rises from edge m to edge m + 1 and falls to edge m + 2, hence two more edges than
  // filters. They are evenly spaced in mel and stored as fractional bin numbers: 8000 Hz at a rate
  // of 16000 with 512 points is bin 256.
  std::vector<double> edges(c.n_mels + 2);
  for (size_t p = 0; p < edges.size(); ++p)
    edges[p] = hz(mel(c.f_min) + (mel(f_max) - mel(c.f_min)) * double(p) / double(c.n_mels + 1)) *
               double(n_fft) / sr;
  std::vector<std::vector<double>> out;
  for (size_t t = 0; t < frames; ++t) {
    std::vector<double> x(n_fft, 0.0);
    for (size_t j = 0; j < w; ++j) {
      const size_t i = t * h + j;
      // Frames of the unsnipped kind can run past the last sample and read zeros there. The factor
      // 32768 brings samples within ±1 to the 16-bit range.
      x[j] = i < samples.size() ? samples[i] * (fbank && !c.normalize_samples ? 32768.0 : 1.0) : 0.0;
    }
    if (fbank) {
      // Runs downwards because each step needs its predecessor's unfiltered value; going upwards
      // would subtract values already changed. Sample 0 has no predecessor and uses itself.
      for (size_t j = w - 1; j > 0; --j) x[j] -= *c.preemphasis * x[j - 1];
      x[0] *= 1.0 - *c.preemphasis;
    }
    // The Hann window divides by w, so its last sample is not back at zero; the other divides by w
    // - 1 and is symmetric, with 0.08 at both ends.
    for (size_t j = 0; j < w; ++j)
      x[j] *= c.window == WindowKind::Hann ? 0.5 * (1 - std::cos(2 * M_PI * j / w))
                                           : 0.54 - 0.46 * std::cos(2 * M_PI * j / (w - 1));
    std::vector<double> row(c.n_mels, 0.0);
    // Bins above n_fft / 2 mirror the lower ones for real input and are left out.
    for (size_t k = 0; k <= n_fft / 2; ++k) {
      double re = 0, im = 0;
      for (size_t j = 0; j < n_fft; ++j) {
        re += x[j] * std::cos(2 * M_PI * double(k * j) / n_fft);
        im -= x[j] * std::sin(2 * M_PI * double(k * j) / n_fft);
      }
      const double power = re * re + im * im;
      for (size_t m = 0; m < c.n_mels; ++m) {
        const double l = edges[m], ce = edges[m + 1], r = edges[m + 2], b = double(k);
        // A bin exactly on the centre takes the falling branch and gets (r - ce) / (r - ce) = 1;
        // bins on the outer edges get 0.
        const double weight = l < b && b < ce    ? (b - l) / (ce - l)
                              : ce <= b && b < r ? (r - b) / (r - ce)
                                                 : 0.0;
        row[m] += weight * power;
      }
    }
    // The lower bound keeps the logarithm finite for an empty band. It differs between the
    // pipelines, and only the plain one also has an upper bound.
    for (double& v : row) v = fbank ? std::log(std::max(v, 1e-10)) : std::log(std::clamp(v, 1e-9, 1e9));
    out.push_back(row);
  }
  return out;
}

// A 440 Hz tone at a rate of 16000 with noise that spreads energy to the other bands; the fixed
// seed keeps the signal the same between calls.
std::vector<float> test_signal(size_t n) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = 0.4f * std::sin(2.0f * float(M_PI) * 440.0f * i / 16000.0f) + noise(rng);
  return s;
}

// Log values agree to 2e-3 wherever the energy is well above the float rounding of the
// spectrum (bins far below the peak lose digits in any 32-bit FFT).
void expect_matches_reference(const FeatureConfig& config, size_t n) {
  const auto samples = test_signal(n);
  const FeatureMatrix got = compute_log_mel_features(samples, config);
  const auto want = reference_features(samples, config);
  // The sizes are asserted first because the loops index the reference by the dimensions of the
  // result.
  ASSERT_EQ(got.rows, want.size());
  ASSERT_EQ(got.cols, config.n_mels);
  double worst = 0;
  for (size_t t = 0; t < got.rows; ++t) {
    const double peak = *std::max_element(want[t].begin(), want[t].end());
    for (size_t m = 0; m < got.cols; ++m) {
      // The peak is the frame's own, and 16 in natural log is an energy ratio of about 8.9
      // million.
      if (want[t][m] < peak - 16) continue;
      worst = std::max(worst, std::abs(got.row(t)[m] - want[t][m]));
    }
  }
  EXPECT_LT(worst, 2e-3);
}

TEST(LogMelFeatures, FilterBankMatchesDoubleReference) {
  expect_matches_reference(sense_voice_feature_config(false), 4000);
  FeatureConfig padded = sense_voice_feature_config(true);
  padded.snip_edges = false;
  expect_matches_reference(padded, 3000);
}

TEST(LogMelFeatures, PlainPipelineMatchesDoubleReference) {
  expect_matches_reference(gigaam_feature_config(), 4000);
}

// The pipelines in their plainest arrangement on the same libraries: every frame's power
// spectrum into one matrix, one BLAS product over all frames, then the log.
FeatureMatrix whole_matrix_features(const std::vector<float>& samples, const FeatureConfig& c) {
  const size_t w = c.window_length, h = c.hop_length;
  const bool fbank = c.preemphasis.has_value();
  const auto [n_fft, frames] = framing_of(c, samples.size());
  const size_t bins = n_fft / 2 + 1;
  const float sr = static_cast<float>(c.sample_rate);
  const std::vector<float> window = make_window(c.window, w);
  const FeatureMatrix filters = build_mel_filterbank(c.n_mels, n_fft, sr, c.f_min, c.f_max.value_or(sr / 2));
  const fftwf_plan plan = real_fft_plan(static_cast<int>(n_fft));
  // The plan is run on buffers other than those it was made with, and FFTW expects these to be
  // aligned alike, so they come from its own allocator rather than a vector.
  FftwFloats in(fftwf_alloc_real(n_fft));
  FftwComplex out(fftwf_alloc_complex(bins));
  std::vector<float> power(frames * bins), frame(w);
  for (size_t t = 0; t < frames; ++t) {
    for (size_t j = 0; j < w; ++j) {
      const size_t i = t * h + j;
      frame[j] = i < samples.size() ? samples[i] * (fbank && !c.normalize_samples ? 32768.0f : 1.0f) : 0.0f;
    }
    if (fbank) {
      for (size_t j = w - 1; j > 0; --j) frame[j] -= *c.preemphasis * frame[j - 1];
      frame[0] *= 1.0f - *c.preemphasis;
    }
    for (size_t j = 0; j < n_fft; ++j) in[j] = j < w ? frame[j] * window[j] : 0.0f;
    fftwf_execute_dft_r2c(plan, in.get(), out.get());
    for (size_t k = 0; k < bins; ++k) power[t * bins + k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
  }
  FeatureMatrix mel{frames, c.n_mels, std::vector<float>(frames * c.n_mels)};
  // Multiplies power (frames x bins) by the transposed filters (n_mels x bins), giving frames x
  // n_mels. Rows are contiguous, so each leading dimension is a row length; with beta 0 the old
  // contents of mel do not count.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(frames), static_cast<int>(c.n_mels),
              static_cast<int>(bins), 1.0f, power.data(), static_cast<int>(bins), filters.values.data(),
              static_cast<int>(bins), 0.0f, mel.values.data(), static_cast<int>(c.n_mels));
  for (float& v : mel.values)
    v = fbank ? std::log(std::max(v, 1e-10f)) : std::log(std::clamp(v, 1e-9f, 1e9f));
  return mel;
}

// However the work is arranged, the models see the same features to the bit.
TEST(LogMelFeatures, SameBitsAsTheWholeMatrixPipeline) {
  FeatureConfig unsnipped = sense_voice_feature_config(true);
  unsnipped.snip_edges = false;
  const FeatureConfig configs[] = {sense_voice_feature_config(false), unsnipped, gigaam_feature_config()};
  // For the snipped configurations 400 samples give a single frame, while 112123 give hundreds
  // (699 with window 400 and hop 160).
  for (const size_t n : {size_t{400}, size_t{16000 * 7 + 123}})
    for (const auto& config : configs) {
      const auto samples = test_signal(n);
      const FeatureMatrix got = compute_log_mel_features(samples, config);
      const FeatureMatrix want = whole_matrix_features(samples, config);
      ASSERT_EQ(got.rows, want.rows) << n;
      // Exact equality leaves no room for rounding, so a change in precision or in the order of
      // float operations, here or in the pipeline, can fail this test.
      EXPECT_TRUE(got.values == want.values) << n << " samples, " << config.n_mels << " bands";
    }
}

TEST(LogMelFeatures, FrameCounts) {
  FeatureConfig unsnipped = sense_voice_feature_config(false);
  unsnipped.snip_edges = false;
  const struct {
    FeatureConfig config;
    size_t samples, rows;
  } cases[] = {
      {sense_voice_feature_config(false), 399, 0},
      {sense_voice_feature_config(false), 400, 1},
      {sense_voice_feature_config(false), 560, 2},
      {sense_voice_feature_config(false), 16000, 98},
      {unsnipped, 1, 1},
      {unsnipped, 161, 2},
      {gigaam_feature_config(), 319, 0},
      {gigaam_feature_config(), 16000, 99},
  };
  for (const auto& c : cases) {
    const FeatureMatrix f = compute_log_mel_features(std::vector<float>(c.samples, 0.1f), c.config);
    EXPECT_EQ(f.rows, c.rows) << c.samples;
    // The column count holds even when no frame fits, while the values are then empty.
    EXPECT_EQ(f.cols, c.config.n_mels);
    EXPECT_EQ(f.values.size(), c.rows * c.config.n_mels);
  }
}

TEST(LogMelFeatures, SilenceGivesTheFloor) {
  const std::vector<float> silence(1600, 0.0f);
  for (float v : compute_log_mel_features(silence, sense_voice_feature_config(false)).values)
    EXPECT_FLOAT_EQ(v, std::log(1e-10f));
  for (float v : compute_log_mel_features(silence, gigaam_feature_config()).values)
    EXPECT_FLOAT_EQ(v, std::log(1e-9f));
}

TEST(LogMelFeatures, UnnormalisedSamplesShiftByTwiceLog32768) {
  // The features are logs of power, so an amplitude factor of 32768 counts twice: the shift is 2
  // ln 32768, about 20.79.
  const auto samples = test_signal(1600);
  const auto scaled = compute_log_mel_features(samples, sense_voice_feature_config(false));
  const auto plain = compute_log_mel_features(samples, sense_voice_feature_config(true));
  for (size_t i = 0; i < plain.values.size(); ++i) {
    if (plain.values[i] <= -10) continue;  // near the floor the shift is cut off
    EXPECT_NEAR(scaled.values[i] - plain.values[i], 2 * std::log(32768.0), 1e-3);
  }
}

TEST(MelFilterbank, TopEdgeAtNyquist) {
  // The top band ends at 8000 Hz, which is bin 256, the last of 257. Its weight must reach zero
  // there, and the second check shows that the band is not simply empty.
  const FeatureMatrix fb = build_mel_filterbank(80, 512, 16000.0f, 20.0f, 8000.0f);
  EXPECT_NEAR(fb.row(79)[256], 0.0f, 1e-3);
  EXPECT_GT(*std::max_element(fb.row(79), fb.row(79) + 257), 0.5f);
}

TEST(Lfr, StacksWithoutPadding) {
  // Stacks of 7 rows taken every 6 start at rows 0 and 6, and the second ends exactly at row 12.
  // Input row r holds 2r and 2r + 1. With 12 rows the second stack is incomplete and dropped; with
  // 6 none is complete.
  FeatureMatrix f{13, 2, {}};
  for (size_t i = 0; i < 26; ++i) f.values.push_back(float(i));
  const FeatureMatrix two = apply_lfr(f, 7, 6);
  ASSERT_EQ(two.rows, 2u);
  ASSERT_EQ(two.cols, 14u);
  EXPECT_EQ(two.row(1)[0], 12.0f);   // input row 6
  EXPECT_EQ(two.row(1)[13], 25.0f);  // input row 12
  f.rows = 12;
  f.values.resize(24);
  EXPECT_EQ(apply_lfr(f, 7, 6).rows, 1u);
  f.rows = 6;
  f.values.resize(12);
  EXPECT_EQ(apply_lfr(f, 7, 6).rows, 0u);
}

TEST(Cmvn, OffsetThenScale) {
  // The order shows in the first column: (1 - 1) * 2 = 0, whereas scaling first would give 1 * 2 -
  // 1 = 1.
  FeatureMatrix f{1, 3, {1, 2, 3}};
  const std::vector<float> neg_mean = {-1, -2};
  const std::vector<float> inv_stddev = {2, 3, 4};
  apply_cmvn(f, neg_mean, inv_stddev);
  EXPECT_EQ(f.values, (std::vector<float>{0, 0, 3}));  // the third column has no mean: left alone
}

}  // namespace
}  // namespace parlen::onnx

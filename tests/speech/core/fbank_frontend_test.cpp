/*
 * Compares the frontend, which turns audio samples into rows of log mel energies, with a slow
 * double-precision calculation of the same features. Further tests cover frame stacking, input too
 * short for a frame, constant input, shift and scale, and refused configurations. Most start from
 * one small configuration with stacking off and change a few fields. A configuration is judged
 * when the frontend is constructed, and the compute call returns the number of rows, 0 when there
 * is nothing it can use.
 */
#include "speech/core/fbank_frontend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace transcribe {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Noise plus a 700 Hz tone at 16 kHz, so that all bands carry energy and one stands out. The fixed
// seed repeats the same signal, which lets two frontends be compared on equal input.
std::vector<float> noise_signal(size_t n, unsigned seed = 3) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.3f, 0.3f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = u(rng) + 0.2f * float(std::sin(2 * kPi * 700.0 * i / 16000.0));
  return x;
}

// Kaldi fbank of one frame, evaluated naively in double from the textbook formulas.
std::vector<double> kaldi_frame(const float* src, int len, int n_mels, int sample_rate) {
  // Rounds up to a power of two: 400 becomes 512, and 512 stays as it is.
  int n_fft = 1;
  while (n_fft < len) n_fft *= 2;
  std::vector<double> f(len);
  double mean = 0;
  for (int j = 0; j < len; ++j) mean += (f[j] = src[j] * 32768.0);
  mean /= len;
  for (double& v : f) v -= mean;
  // Runs from the end so that f[j - 1] is still the unfiltered sample. The first sample has no
  // predecessor and uses itself: 1 - 0.97 = 0.03.
  for (int j = len - 1; j >= 1; --j) f[j] -= 0.97 * f[j - 1];
  f[0] *= 0.03;
  for (int j = 0; j < len; ++j) f[j] *= 0.54 - 0.46 * std::cos(2 * kPi * j / (len - 1));
  const int bins = n_fft / 2 + 1;
  std::vector<double> power(bins);
  // A direct Fourier sum up to and including half the sample rate. The zero padding between len
  // and n_fft adds nothing, so the inner loop stops at len.
  for (int k = 0; k < bins; ++k) {
    double re = 0, im = 0;
    for (int j = 0; j < len; ++j) {
      re += f[j] * std::cos(2 * kPi * k * j / n_fft);
      im -= f[j] * std::sin(2 * kPi * k * j / n_fft);
    }
    power[k] = re * re + im * im;
  }
  auto mel = [](double hz) { return 1127.0 * std::log(1 + hz / 700.0); };
  // n_mels + 2 evenly spaced mel points; band m rises from point m to m + 1 and falls to m + 2, so
  // neighbouring bands overlap by half.
  const double lo = mel(20), hi = mel(sample_rate / 2.0), step = (hi - lo) / (n_mels + 1);
  std::vector<double> out(n_mels);
  for (int m = 0; m < n_mels; ++m) {
    double e = 0;
    for (int k = 0; k < bins; ++k) {
      // Triangles between mel-spaced points, linear in Hz.
      const double fm = mel(double(k) * sample_rate / n_fft);
      const double l = lo + m * step, c = lo + (m + 1) * step, r = lo + (m + 2) * step;
      double w = 0;
      const double hz = double(k) * sample_rate / n_fft;
      auto hz_of = [](double me) { return 700 * (std::exp(me / 1127) - 1); };
      if (fm > l && fm <= c) w = (hz - hz_of(l)) / (hz_of(c) - hz_of(l));
      if (fm > c && fm < r) w = (hz_of(r) - hz) / (hz_of(r) - hz_of(c));
      e += w * power[k];
    }
    // The floor keeps the logarithm finite when a band has no energy.
    out[m] = std::log(std::max(e, 1.1920929e-7));
  }
  return out;
}

// feature_dim must hold lfr_m * num_mels values, so a test that changes either of those has to
// adjust it too.
FbankFrontendConfig small_config(int frame_length) {
  FbankFrontendConfig c;
  c.num_mels = 20;
  c.frame_length = frame_length;
  c.frame_shift = 160;
  c.lfr_m = 1;
  c.lfr_n = 1;
  c.feature_dim = 20;
  return c;
}

TEST(FbankFrontendTest, MatchesKaldiReferencePerFrame) {
  // 400 samples need padding to the FFT size, while 512 fill it exactly. The 1200 samples give 800
  // / 160 + 1 = 6 frames and 688 / 160 + 1 = 5 frames.
  for (int frame_length : {400, 512}) {
    FbankFrontend fe(small_config(frame_length));
    ASSERT_TRUE(fe.valid()) << fe.error();
    EXPECT_EQ(fe.n_fft(), 512);
    const auto x = noise_signal(1200);
    std::vector<float> out;
    const int rows = fbank_frontend_compute(fe, x.data(), x.size(), out);
    const int frames = (1200 - frame_length) / 160 + 1;
    ASSERT_EQ(rows, frames);
    for (int t = 0; t < frames; ++t) {
      const auto ref = kaldi_frame(&x[t * 160], frame_length, 20, 16000);
      for (int m = 0; m < 20; ++m)
        EXPECT_NEAR(out[t * 20 + m], ref[m], 2e-4) << "frame " << t << " band " << m;
    }
  }
}

TEST(FbankFrontendTest, LfrStackingRepeatsEdgeFrames) {
  FbankFrontendConfig c = small_config(400);
  c.num_mels = 4;
  c.lfr_m = 7;
  c.lfr_n = 6;
  c.feature_dim = 28;
  FbankFrontend stacked(c);
  c.lfr_m = 1;
  c.lfr_n = 1;
  c.feature_dim = 4;
  FbankFrontend plain(c);
  const auto x = noise_signal(16000);
  std::vector<float> rows, frames;
  ASSERT_EQ(fbank_frontend_compute(plain, x.data(), x.size(), frames), 98);
  // The 98 frames advance 6 per row, rounded up to 17 rows. Each row is centred, reaching (7 - 1)
  // / 2 = 3 frames back, so row r starts at frame 6r - 3: row 0 at -3, clamped to 0, and row 16 at
  // 93.
  ASSERT_EQ(fbank_frontend_compute(stacked, x.data(), x.size(), rows), 17);
  // Row 0: frame 0 three times, then frames 0..3.
  const int sources0[] = {0, 0, 0, 0, 1, 2, 3};
  for (int l = 0; l < 7; ++l)
    for (int m = 0; m < 4; ++m) EXPECT_EQ(rows[l * 4 + m], frames[sources0[l] * 4 + m]);
  // Row 16 starts at frame 93 and clamps past the last frame (97).
  const int sources16[] = {93, 94, 95, 96, 97, 97, 97};
  for (int l = 0; l < 7; ++l)
    for (int m = 0; m < 4; ++m) EXPECT_EQ(rows[16 * 28 + l * 4 + m], frames[sources16[l] * 4 + m]);
}

TEST(FbankFrontendTest, ShortInputsAndSingleFrame) {
  FbankFrontendConfig c = small_config(400);
  c.lfr_m = 3;
  c.lfr_n = 2;
  c.feature_dim = 64;  // wider than lfr_m * num_mels: the tail stays zero
  FbankFrontend fe(c);
  const auto x = noise_signal(400);
  // Starts non-empty to show that a call yielding no rows also clears the output. One sample short
  // of a frame is enough for that.
  std::vector<float> out{1.0f};
  EXPECT_EQ(fbank_frontend_compute(fe, x.data(), 399, out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(fbank_frontend_compute(fe, nullptr, 400, out), 0);
  ASSERT_EQ(fbank_frontend_compute(fe, x.data(), 400, out), 1);
  ASSERT_EQ(out.size(), 64u);
  // With a single frame, the slots before and after it both clamp to frame 0, so all three hold
  // the same values.
  for (int l = 1; l < 3; ++l)
    for (int m = 0; m < 20; ++m) EXPECT_EQ(out[l * 20 + m], out[m]);
  for (int i = 60; i < 64; ++i) EXPECT_EQ(out[i], 0.0f);
}

// Subtracting the mean leaves only zeros, so every band falls to the floor.
TEST(FbankFrontendTest, ConstantInputSitsAtTheFloor) {
  FbankFrontend fe(small_config(400));
  std::vector<float> dc(800, 0.25f), out;
  ASSERT_EQ(fbank_frontend_compute(fe, dc.data(), dc.size(), out), 3);
  for (float v : out) EXPECT_FLOAT_EQ(v, std::log(1.1920929e-7f));
}

TEST(FbankFrontendTest, CmvnShiftsThenScales) {
  FbankFrontendConfig c = small_config(400);
  c.apply_cmvn = true;
  c.cmvn_shift.assign(20, 0.0f);
  c.cmvn_scale.assign(20, 1.0f);
  c.cmvn_shift[3] = 2.0f;
  c.cmvn_scale[3] = -0.5f;
  FbankFrontend cmvn(c);
  FbankFrontend plain(small_config(400));
  const auto x = noise_signal(800);
  std::vector<float> a, b;
  ASSERT_EQ(fbank_frontend_compute(cmvn, x.data(), x.size(), a),
            fbank_frontend_compute(plain, x.data(), x.size(), b));
  // The order matters: scaling first would give b * -0.5 + 2. Band 4 has shift 0 and scale 1 and
  // must come through unchanged.
  EXPECT_FLOAT_EQ(a[3], (b[3] + 2.0f) * -0.5f);
  EXPECT_FLOAT_EQ(a[4], b[4]);
}

TEST(FbankFrontendTest, RejectsConfigsThatWouldOverrun) {
  FbankFrontendConfig narrow = small_config(400);
  narrow.lfr_m = 2;  // 2 x 20 > feature_dim 20
  EXPECT_FALSE(FbankFrontend(narrow).valid());
  FbankFrontendConfig short_cmvn = small_config(400);
  short_cmvn.apply_cmvn = true;
  // Five shifts for 20 features would be read past their end, so the frontend must be invalid and
  // compute must return 0 rows.
  short_cmvn.cmvn_shift.assign(5, 0.0f);
  short_cmvn.cmvn_scale.assign(20, 1.0f);
  FbankFrontend fe(short_cmvn);
  EXPECT_FALSE(fe.valid());
  const auto x = noise_signal(800);
  std::vector<float> out;
  EXPECT_EQ(fbank_frontend_compute(fe, x.data(), x.size(), out), 0);
}

}  // namespace
}  // namespace transcribe

/*
 * Compares the mel front-end with a slow double-precision evaluation of the same formulas on a
 * synthetic signal. Each parameterised case is copied into a config, run with three threads and
 * checked for shape before values. The reference borrows the window and filterbank from the
 * front-end under test, so errors in those tables would not show there; separate tests check the
 * window shapes and the area of the filter triangles. Further tests cover frame counts, refused
 * input and configs, and independence from the thread count.
 */
#include "speech/core/mel_frontend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace transcribe {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Two tones, 440 Hz and 2500 Hz at a 16 kHz rate, plus weak noise that spreads some energy over
// the other bands. The fixed seed gives equal signals on repeated calls.
std::vector<float> test_signal(size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = 0.4f * static_cast<float>(std::sin(2 * kPi * 440.0 * i / 16000.0)) +
           0.2f * static_cast<float>(std::sin(2 * kPi * 2500.0 * i / 16000.0)) + noise(rng);
  }
  return x;
}

// The front-end's formulas evaluated naively in double: padding, window, a direct DFT,
// the filterbank product, the log and the normalisations.
struct Reference {
  // Stored band by band: band m, frame t is at m * frames + t, the order the front-end's output is
  // compared in.
  std::vector<double> values;
  int frames = 0;
};

Reference reference_mel(const MelFrontendConfig& c, const MelFrontend& fe, const std::vector<float>& x) {
  const size_t n = x.size();
  const size_t hop = c.hop_length;
  const int half = c.n_fft / 2;
  std::vector<double> y(n);
  // The first sample has no predecessor and passes through unchanged.
  for (size_t i = 0; i < n; ++i) y[i] = i == 0 ? x[0] : double(x[i]) - double(c.pre_emphasis) * x[i - 1];
  std::vector<double> sig;
  size_t frames = 0;
  if (c.pad_mode == "none") {
    sig = y;
    // Frames are counted by window length, but the transform reads n_fft samples from each start.
    // The n_fft - win_length zeros at the end keep the last frame in range. The count needs n >=
    // win_length, since these are unsigned sizes.
    sig.resize(n + c.n_fft - c.win_length, 0.0);
    frames = (n - c.win_length) / hop + 1;
  } else {
    if (c.pad_mode == "constant") {
      sig.assign(half, 0.0);
      sig.insert(sig.end(), y.begin(), y.end());
      sig.resize(sig.size() + half, 0.0);
    } else {
      // Mirrors around the edge samples without repeating them: half = 2 gives y[2], y[1] before
      // y[0], and y[n-2], y[n-3] after the last one. This needs more than half samples.
      for (int i = half; i >= 1; --i) sig.push_back(y[i]);
      sig.insert(sig.end(), y.begin(), y.end());
      for (int i = 0; i < half; ++i) sig.push_back(y[n - 2 - i]);
    }
    // Spare zeros for the last frame. With n_fft = 511, half is 255, so 2400 samples pad to 2910,
    // yet the frame starting at 2400 reads up to 2911.
    sig.resize(sig.size() + c.n_fft, 0.0);
    // The two counts differ when n is a multiple of the hop: 16000 samples at hop 160 give 100
    // with ceil_frames and 101 without.
    frames = c.ceil_frames ? (n + hop - 1) / hop : n / hop + 1;
  }
  const int bins = c.n_fft / 2 + 1;
  // These two modes share the log10 scale, the dropped last frame and the final rescaling; they
  // differ only in where the maximum comes from.
  const bool whisper = c.normalize == "per_utterance" || c.normalize == "global";
  std::vector<double> mel(c.num_mels * frames);
  for (size_t t = 0; t < frames; ++t) {
    std::vector<double> power(bins);
    for (int k = 0; k < bins; ++k) {
      double re = 0, im = 0;
      for (int j = 0; j < c.n_fft; ++j) {
        const double v = sig[t * hop + j] * fe.window()[j];
        re += v * std::cos(2 * kPi * k * j / c.n_fft);
        im -= v * std::sin(2 * kPi * k * j / c.n_fft);
      }
      power[k] = re * re + im * im;
    }
    for (int m = 0; m < c.num_mels; ++m) {
      double e = 0;
      for (int k = 0; k < bins; ++k) e += fe.filterbank()[m * bins + k] * power[k];
      double v;
      // All three branches keep the log finite for a band with no energy: two by a floor, the last
      // by a small added offset.
      if (whisper) {
        v = std::log10(std::max(e, 1e-10));
      } else if (c.log_clamp_min > 0) {
        v = std::log(std::max(e, double(c.log_clamp_min)));
      } else {
        v = std::log(e + 5.9604645e-8);
      }
      mel[m * frames + t] = v;
    }
  }
  Reference ref;
  if (c.normalize == "none") {
    ref.values = mel;
    ref.frames = int(frames);
    // With padding, frames from n / hop onward are blanked: 2400 samples at hop 160 give 16
    // frames, and frame 15 becomes zero.
    if (c.pad_mode != "none") {
      for (int m = 0; m < c.num_mels; ++m)
        for (size_t t = n / hop; t < frames; ++t) ref.values[m * frames + t] = 0;
    }
  } else if (whisper) {
    // The last frame is dropped and does not take part in the maximum either, so at least two
    // frames are needed for any output.
    const size_t f = frames - 1;
    double mx = c.global_log_mel_max;
    if (c.normalize == "per_utterance") {
      mx = -1e300;
      for (int m = 0; m < c.num_mels; ++m)
        for (size_t t = 0; t < f; ++t) mx = std::max(mx, mel[m * frames + t]);
    }
    ref.frames = int(f);
    ref.values.resize(c.num_mels * f);
    // Limits values to 8 below the maximum, then rescales. With mx = 1, the peak becomes (1 + 4) /
    // 4 = 1.25 and the floor (-7 + 4) / 4 = -0.75.
    for (int m = 0; m < c.num_mels; ++m)
      for (size_t t = 0; t < f; ++t) ref.values[m * f + t] = (std::max(mel[m * frames + t], mx - 8) + 4) / 4;
  } else {
    // Constant padding leaves the last frame out of the mean and deviation, and its output stays
    // at the zero assigned below.
    const size_t cst = c.pad_mode == "constant" ? 1 : 0;
    const size_t len = frames - cst;
    ref.frames = int(frames);
    ref.values.assign(c.num_mels * frames, 0.0);
    for (int m = 0; m < c.num_mels; ++m) {
      double mean = 0, var = 0;
      for (size_t t = 0; t < len; ++t) mean += mel[m * frames + t];
      mean /= len;
      for (size_t t = 0; t < len; ++t) var += std::pow(mel[m * frames + t] - mean, 2);
      // Sample deviation, dividing by len - 1, so at least two counted frames are needed. The 1e-5
      // is added to the deviation outside the root, unlike the layer norm's eps.
      const double sd = std::sqrt(var / (len - 1));
      for (size_t t = 0; t < len; ++t)
        ref.values[m * frames + t] = (mel[m * frames + t] - mean) / (sd + 1e-5);
    }
  }
  return ref;
}

// The cases fill this by position. The four sizes share a type, so swapping two of them would
// still compile and silently test something else.
struct MelCase {
  const char* name;
  int n_fft, win_length, hop, num_mels;
  float pre_emphasis;
  const char* pad_mode;
  const char* window;
  const char* normalize;
  float log_clamp_min;
  bool ceil_frames;
  size_t samples;
  double tolerance;
};

class MelReferenceTest : public ::testing::TestWithParam<MelCase> {};

TEST_P(MelReferenceTest, MatchesDoublePrecisionReference) {
  const MelCase& p = GetParam();
  MelFrontendConfig c;
  c.n_fft = p.n_fft;
  c.win_length = p.win_length;
  c.hop_length = p.hop;
  c.num_mels = p.num_mels;
  c.pre_emphasis = p.pre_emphasis;
  c.pad_mode = p.pad_mode;
  c.window = p.window;
  c.normalize = p.normalize;
  c.log_clamp_min = p.log_clamp_min;
  c.ceil_frames = p.ceil_frames;
  MelFrontend fe(c);
  ASSERT_TRUE(fe.valid()) << fe.error();
  const auto x = test_signal(p.samples);
  std::vector<float> out;
  int bands = 0, frames = 0;
  ASSERT_EQ(fe.compute(x.data(), x.size(), out, bands, frames, 3), TRANSCRIBE_OK);
  const Reference ref = reference_mel(c, fe, x);
  ASSERT_EQ(bands, c.num_mels);
  ASSERT_EQ(frames, ref.frames);
  // The shape checks stop the test on failure because the loop below indexes both arrays with one
  // counter.
  ASSERT_EQ(out.size(), ref.values.size());
  double worst = 0;
  for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - ref.values[i]));
  EXPECT_LT(worst, p.tolerance);
}

// The transform sizes mix powers of two (512, 256, 64) with others (400, 511, 60), and 511 also
// covers the odd length, where half the size rounds down.
INSTANTIATE_TEST_SUITE_P(
    Cases, MelReferenceTest,
    ::testing::Values(MelCase{"fft512_reflect_per_feature", 512, 400, 160, 40, 0.97f, "reflect",
                              "hann_symmetric", "per_feature", 0, false, 3200, 2e-4},
                      MelCase{"fft400_whisper", 400, 400, 160, 80, 0.0f, "reflect", "hann_periodic",
                              "per_utterance", 0, false, 3200, 2e-5},
                      MelCase{"fft512_constant_per_feature", 512, 400, 160, 32, 0.97f, "constant", "hann",
                              "per_feature", 0, false, 2400, 2e-4},
                      MelCase{"fft511_odd_constant_none", 511, 400, 160, 24, 0.97f, "constant", "hann",
                              "none", 0, false, 2400, 1e-4},
                      MelCase{"fft511_odd_reflect_global", 511, 401, 160, 24, 0.0f, "reflect",
                              "hann_periodic", "global", 0, false, 2400, 2e-5},
                      MelCase{"fft256_none_pad_clamp", 256, 200, 100, 16, 0.97f, "none", "hann", "none",
                              1e-5f, false, 2000, 1e-4},
                      MelCase{"fft512_ceil_frames", 512, 512, 160, 20, 0.97f, "reflect", "hann_symmetric",
                              "none", 0, true, 2410, 1e-4},
                      // 20,001 frames: the front-end transforms them in blocks, each from its own
                      // stretch of the padded signal; both transform paths, both padded ends.
                      MelCase{"blocks_fft64_reflect_none", 64, 48, 4, 8, 0.97f, "reflect", "hann_symmetric",
                              "none", 0, false, 80000, 1e-4},
                      MelCase{"blocks_fft60_constant_per_utterance", 60, 48, 4, 8, 0.97f, "constant",
                              "hann_periodic", "per_utterance", 0, false, 80000, 2e-5}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(MelFrontendTest, FrameCountsPerPaddingAndOptions) {
  const auto x = test_signal(16000);
  struct Case {
    const char* pad;
    bool ceil;
    int frames;
  };
  // At a hop of 160, 16000 samples give 16000 / 160 + 1 = 101 frames, or exactly 100 when rounding
  // up. The thread count of 0 passed below must be accepted too.
  for (const Case& k :
       {Case{"reflect", false, 101}, Case{"constant", false, 101}, Case{"reflect", true, 100}}) {
    MelFrontendConfig c;
    c.num_mels = 8;
    c.pad_mode = k.pad;
    c.ceil_frames = k.ceil;
    MelFrontend fe(c);
    std::vector<float> out;
    int bands = 0, frames = 0;
    ASSERT_EQ(fe.compute(x.data(), x.size(), out, bands, frames, 0), TRANSCRIBE_OK);
    EXPECT_EQ(frames, k.frames) << k.pad;
    if (std::string(k.pad) == "constant") {
      // Frame 100 is the last of 101 and must be zero in every band under constant padding.
      for (int m = 0; m < bands; ++m) EXPECT_EQ(out[m * frames + 100], 0.0f);
    }
  }
}

TEST(MelFrontendTest, RejectsTooFewSamplesAndLeavesOutputs) {
  MelFrontendConfig c;
  c.num_mels = 8;
  c.pad_mode = "none";
  MelFrontend fe(c);
  const auto x = test_signal(400);
  // The marker values 42 and -1 show whether a refused call touched its outputs. 399 samples is
  // one short of a single window, while 400 gives exactly one frame.
  std::vector<float> out{42.0f};
  int bands = -1, frames = -1;
  EXPECT_EQ(fe.compute(x.data(), 399, out, bands, frames, 1), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(out, std::vector<float>{42.0f});
  EXPECT_EQ(bands, -1);
  EXPECT_EQ(frames, -1);
  EXPECT_EQ(fe.compute(nullptr, 400, out, bands, frames, 1), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(fe.compute(x.data(), 400, out, bands, frames, 1), TRANSCRIBE_OK);
  EXPECT_EQ(frames, 1);
}

TEST(MelFrontendTest, PerUtteranceNeedsTwoFrames) {
  MelFrontendConfig c;
  c.num_mels = 8;
  c.pad_mode = "none";
  c.normalize = "per_utterance";
  MelFrontend fe(c);
  const auto x = test_signal(560);
  std::vector<float> out;
  int bands = 0, frames = 0;
  // 560 samples make (560 - 400) / 160 + 1 = 2 frames, and this normalisation drops one. At 500
  // samples there is only one, so nothing would remain and the call is refused.
  ASSERT_EQ(fe.compute(x.data(), 560, out, bands, frames, 1), TRANSCRIBE_OK);  // 2 frames
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(fe.compute(x.data(), 500, out, bands, frames, 1), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(MelFrontendTest, WindowNames) {
  auto window_of = [](const char* name) {
    MelFrontendConfig c;
    c.window = name;
    return MelFrontend(c).window();
  };
  // Plain "hann" means the symmetric form.
  EXPECT_EQ(window_of("hann"), window_of("hann_symmetric"));
  EXPECT_NE(window_of("hann_periodic"), window_of("hann_symmetric"));
  const auto w = window_of("hann_symmetric");
  EXPECT_EQ(w[55], 0.0);  // (512 - 400) / 2 = 56 zeros before the window
  // The symmetric form divides by 399, so its 400th point falls back to zero; the periodic form
  // would not reach zero there.
  EXPECT_NEAR(w[56 + 399], 0.0, 1e-12);
  EXPECT_NEAR(w[56 + 200], 0.5 - 0.5 * std::cos(2 * kPi * 200 / 399.0), 1e-12);
}

TEST(MelFrontendTest, ThreadCountDoesNotChangeResult) {
  MelFrontendConfig c;
  c.num_mels = 16;
  MelFrontend fe(c);
  const auto x = test_signal(8000);
  std::vector<float> a, b;
  int bands = 0, fa = 0, fb = 0;
  ASSERT_EQ(fe.compute(x.data(), x.size(), a, bands, fa, 1), TRANSCRIBE_OK);
  ASSERT_EQ(fe.compute(x.data(), x.size(), b, bands, fb, 5), TRANSCRIBE_OK);
  // Exact equality, with no tolerance: splitting the frames among threads must not alter even the
  // rounding.
  EXPECT_EQ(a, b);
}

TEST(MelFrontendTest, RejectsConfigsThatWouldOverrun) {
  MelFrontendConfig bad_window;
  // A window of 600 does not fit in the 512-point transform. The second config supplies 10
  // filterbank values, too few for its bands and bins. An invalid front-end must also refuse
  // compute, not merely report itself invalid.
  bad_window.win_length = 600;
  EXPECT_FALSE(MelFrontend(bad_window).valid());
  MelFrontendConfig bad_fb;
  bad_fb.mel_filterbank.assign(10, 1.0f);
  MelFrontend fe(bad_fb);
  EXPECT_FALSE(fe.valid());
  const auto x = test_signal(1600);
  std::vector<float> out;
  int bands = 0, frames = 0;
  EXPECT_EQ(fe.compute(x.data(), x.size(), out, bands, frames, 1), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(MelFrontendTest, SlaneyFilterbankHasUnitAreaTriangles) {
  // Slaney normalisation scales each triangle to area 1 over Hz (height 2 / width).
  const auto fb = slaney_mel_filterbank(10, 4096, 16000, 0, 8000);
  // 4096 / 2 + 1 bins, spaced 16000 / 4096 = 3.90625 Hz apart. Summing height times spacing only
  // approximates each triangle's area, hence the tolerance of 0.02.
  const int bins = 2049;
  for (int m = 0; m < 10; ++m) {
    double area = 0;
    for (int k = 0; k < bins; ++k) area += fb[m * bins + k] * 16000.0 / 4096;
    EXPECT_NEAR(area, 1.0, 0.02) << m;
  }
}

}  // namespace
}  // namespace transcribe

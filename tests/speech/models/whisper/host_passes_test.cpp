// The eight-wide GELU and the host's passes over a logit row, against the plain loops and the C
// library they stand in for.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "speech/models/whisper/erf_gelu.h"
#include "speech/models/whisper/logit_passes.h"

namespace transcribe::whisper {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNotANumber = std::numeric_limits<float>::quiet_NaN();

// Within about one float rounding of the exact function: each result is ggml's formula
// (0.5 x) (1 + erf(x / sqrt 2)) with an error function within two floats of the correctly
// rounded one (its largest error found, over all floats, was 1.1 units in the last place), for
// values across the range the error function bends in and beyond; NaN stays NaN, infinities
// give what the formula gives.
TEST(WhisperErfGelu, WithinFloatRoundingOfTheExactFunction) {
  std::vector<float> x;
  for (float v = -12.0f; v < 12.0f; v += 0.000731f) x.push_back(v);
  for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 0.9219f, -0.9219f, 3.92f * 1.41421356f, 1e30f, -1e30f})
    x.push_back(v);
  std::vector<float> y(x.size());
  erf_gelu(x.data(), nullptr, y.data(), x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const float u = x[i] * 0.70710678118654752440084436210484f;
    float e =
        std::nextafter(std::nextafter(static_cast<float>(std::erf(static_cast<double>(u))), -2.0f), -2.0f);
    bool found = false;
    for (int step = 0; step < 5 && !found; ++step, e = std::nextafter(e, 2.0f))
      found = y[i] == (0.5f * x[i]) * (1.0f + std::fmax(-1.0f, std::fmin(1.0f, e)));
    ASSERT_TRUE(found) << "x = " << x[i] << ", GELU " << y[i];
  }
  const std::vector<float> special = {kNotANumber, kInfinity, -kInfinity};
  std::vector<float> out(special.size());
  erf_gelu(special.data(), nullptr, out.data(), special.size());
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_EQ(out[1], kInfinity);
  EXPECT_TRUE(std::isnan(out[2]));  // -inf * (1 + erf(-inf)) = -inf * 0, as the formula gives
}

// A value's GELU does not depend on where it lies (the last values of a row too).
TEST(WhisperErfGelu, ResultsDoNotDependOnPosition) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  std::vector<float> x(37);
  for (float& v : x) v = normal(rng);
  std::vector<float> whole(x.size()), one(1);
  erf_gelu(x.data(), nullptr, whole.data(), x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    erf_gelu(&x[i], nullptr, one.data(), 1);
    EXPECT_EQ(one[0], whole[i]) << i;
  }
}

float plain_max(const std::vector<float>& x, size_t from, size_t to, bool finite_only) {
  float m = -kInfinity;
  for (size_t i = from; i < to; ++i) {
    if ((!finite_only || std::isfinite(x[i])) && x[i] > m) m = x[i];
  }
  return m;
}

int32_t plain_first_max(const std::vector<float>& x) {
  int32_t best = 0;
  float value = -kInfinity;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] > value) {
      value = x[i];
      best = static_cast<int32_t>(i);
    }
  }
  return best;
}

// The maxima and the first index of the largest are those of the plain loops, for rows with
// NaN, infinities, ties and lengths that are not multiples of eight.
TEST(WhisperLogitPasses, MaximaAndFirstIndexAreThoseOfThePlainLoops) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  struct Row {
    const char* name;
    std::vector<float> values;
  };
  std::vector<Row> rows;
  std::vector<float> random(51865);
  for (float& v : random) v = normal(rng);
  rows.push_back({"random", random});
  std::vector<float> ties = random;
  ties[77] = ties[51000] = 100.0f;
  rows.push_back({"tie: the first wins", ties});
  std::vector<float> nans = random;
  for (size_t i = 0; i < nans.size(); i += 5) nans[i] = kNotANumber;
  rows.push_back({"NaN never wins", nans});
  std::vector<float> infinite = random;
  infinite[13] = kInfinity;
  infinite[14] = -kInfinity;
  rows.push_back({"+inf wins, and is not finite", infinite});
  rows.push_back({"all -inf", std::vector<float>(21, -kInfinity)});
  rows.push_back({"all NaN", std::vector<float>(9, kNotANumber)});
  rows.push_back({"short", {1.0f, 3.0f, 3.0f}});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto& x = r.values;
    EXPECT_EQ(first_max_index(x.data(), static_cast<int32_t>(x.size())), plain_first_max(x));
    for (const auto& [from, to] : std::vector<std::pair<size_t, size_t>>{{0, x.size()}, {1, x.size() - 1}}) {
      const float m = max_value(x.data(), static_cast<int64_t>(from), static_cast<int64_t>(to));
      const float f = max_finite_value(x.data(), static_cast<int64_t>(from), static_cast<int64_t>(to));
      EXPECT_EQ(m, plain_max(x, from, to, false));
      EXPECT_EQ(f, plain_max(x, from, to, true));
    }
  }
}

// The sums of exponentials in double are the C library's to double rounding, over the finite
// values only, and the weights are the exponentials themselves.
TEST(WhisperLogitPasses, ExponentialSumsInDoublePrecision) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 8.0f);
  std::vector<float> x(51865);
  for (float& v : x) v = normal(rng);
  x[3] = kNotANumber;
  x[4] = -kInfinity;
  x[5] = kInfinity;
  const float c = max_finite_value(x.data(), 0, static_cast<int64_t>(x.size()));
  for (double scale : {1.0, 0.2, 0.6}) {
    double plain = 0.0;
    for (float v : x) {
      const double s = scale * v;
      if (std::isfinite(s)) plain += std::exp(s - scale * c);
    }
    const double fast = exp_sum(x.data(), 0, static_cast<int64_t>(x.size()), scale, scale * c);
    EXPECT_NEAR(fast, plain, 1e-14 * plain) << scale;
  }
  std::vector<double> weights(x.size());
  const double sum = exp_weights(x.data(), static_cast<int32_t>(x.size()), c, 0.4, weights.data());
  double total = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double plain = std::isfinite(x[i]) ? std::exp((static_cast<double>(x[i]) - c) / 0.4) : 0.0;
    ASSERT_NEAR(weights[i], plain, 2.3e-16 * plain) << i;
    total += weights[i];
  }
  EXPECT_EQ(sum, total);  // added in index order
  EXPECT_EQ(weights[3], 0.0);
  EXPECT_EQ(weights[4], 0.0);
  EXPECT_EQ(weights[5], 0.0);
}

}  // namespace
}  // namespace transcribe::whisper

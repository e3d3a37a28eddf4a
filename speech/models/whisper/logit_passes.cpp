/*
 * Finds maxima and sums exponentials over a row of floats, with AVX2 and FMA where the build has
 * them and plain loops otherwise. The vector maxima take full groups of eight and leave the rest
 * to the plain loop, while the exponential passes pad their last group through load4 instead. NaN
 * and minus infinity win no maximum and add nothing to a sum.
 */
#include "speech/models/whisper/logit_passes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace transcribe::whisper {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

#if defined(__AVX2__) && defined(__FMA__)

// e^y in double: y = n ln 2 + r with |r| <= ln 2 / 2 (ln 2 in two parts, so n ln 2 is exact), a
// degree-11 polynomial for e^r (error 3e-18 before rounding), scaled by 2^n in two halves so that
// results down to the smallest subnormals come out; below -745.2 the result is 0.
inline __m256d exp4(__m256d y) {
  const __m256d n = _mm256_round_pd(_mm256_mul_pd(y, _mm256_set1_pd(1.4426950408889634)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256d r = _mm256_fmadd_pd(n, _mm256_set1_pd(-0.693147180369123816490), y);
  r = _mm256_fmadd_pd(n, _mm256_set1_pd(-1.90821492927058770002e-10), r);
  __m256d p = _mm256_set1_pd(2.5110037605963777e-08);
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(2.763263963904103e-07));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(2.755724091857897e-06));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(2.4801485482328494e-05));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0.00019841269890047113));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0.0013888888952314775));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0.008333333333319601));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0.0416666666664881));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0.1666666666666668));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0.5000000000000019));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0));
  const __m128i k = _mm256_cvtpd_epi32(n);
  // For y = -745, n is -1075, whose exponent field 1023 - 1075 would be negative; the halves -538
  // and -537 give 485 and 486, both valid. The arithmetic shift rounds down, and k - half makes up
  // the difference for odd k.
  const __m128i half = _mm_srai_epi32(k, 1);
  auto pow2 = [](__m128i e) {
    return _mm256_castsi256_pd(
        _mm256_slli_epi64(_mm256_add_epi64(_mm256_cvtepi32_epi64(e), _mm256_set1_epi64x(1023)), 52));
  };
  const __m256d out = _mm256_mul_pd(_mm256_mul_pd(p, pow2(half)), pow2(_mm_sub_epi32(k, half)));
  // The test is on y, not on out: for y of minus infinity the reduction gives NaN, which must also
  // become 0.
  return _mm256_blendv_pd(out, _mm256_setzero_pd(), _mm256_cmp_pd(y, _mm256_set1_pd(-745.2), _CMP_LT_OQ));
}

// All-ones lanes where the value is finite (x - x is 0 only then).
inline __m256d finite4(__m256d x) {
  return _mm256_cmp_pd(_mm256_sub_pd(x, x), _mm256_setzero_pd(), _CMP_EQ_OQ);
}

// Four values from x + i as doubles; past `end`, minus infinity (which no pass counts).
inline __m256d load4(const float* x, int64_t i, int64_t end) {
  if (i + 4 <= end) return _mm256_cvtps_pd(_mm_loadu_ps(x + i));
  // Only [i, end) is copied, as a full load would read past the range.
  float tail[4] = {kNegInf, kNegInf, kNegInf, kNegInf};
  std::copy(x + i, x + end, tail);
  return _mm256_cvtps_pd(_mm_loadu_ps(tail));
}

#endif

}  // namespace

float max_value(const float* x, int64_t from, int64_t to) {
  float m = kNegInf;
  int64_t i = from;
#if defined(__AVX2__) && defined(__FMA__)
  // max(v, m) keeps m where v is NaN.
  __m256 acc = _mm256_set1_ps(kNegInf);
  for (; i + 8 <= to; i += 8) acc = _mm256_max_ps(_mm256_loadu_ps(x + i), acc);
  float lanes[8];
  _mm256_storeu_ps(lanes, acc);
  for (float v : lanes) m = std::max(m, v);
#endif
  for (; i < to; ++i) {
    if (x[i] > m) m = x[i];
  }
  return m;
}

float max_finite_value(const float* x, int64_t from, int64_t to) {
  float m = kNegInf;
  int64_t i = from;
#if defined(__AVX2__) && defined(__FMA__)
  __m256 acc = _mm256_set1_ps(kNegInf);
  for (; i + 8 <= to; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256 finite = _mm256_cmp_ps(_mm256_sub_ps(v, v), _mm256_setzero_ps(), _CMP_EQ_OQ);
    // A lane that is not finite is replaced by its own running maximum, so plus infinity cannot
    // win either.
    acc = _mm256_max_ps(_mm256_blendv_ps(acc, v, finite), acc);
  }
  float lanes[8];
  _mm256_storeu_ps(lanes, acc);
  for (float v : lanes) m = std::max(m, v);
#endif
  for (; i < to; ++i) {
    if (std::isfinite(x[i]) && x[i] > m) m = x[i];
  }
  return m;
}

int32_t first_max_index(const float* x, int32_t n) {
  const float m = max_value(x, 0, n);
  // Only NaN and minus infinity, or no values: without this return {NaN, -inf} would match at
  // index 1 instead of giving 0.
  if (!(m > kNegInf)) return 0;
  int32_t i = 0;
#if defined(__AVX2__) && defined(__FMA__)
  const __m256 target = _mm256_set1_ps(m);
  for (; i + 8 <= n; i += 8) {
    const int hits = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + i), target, _CMP_EQ_OQ));
    // Bit j stands for lane j, so the lowest set bit is the earliest match: hits of 0b00010100 at
    // i = 8 give 10.
    if (hits != 0) return i + __builtin_ctz(static_cast<unsigned>(hits));
  }
#endif
  for (; i < n; ++i) {
    if (x[i] == m) return i;
  }
  return 0;
}

// A shift near scale times the largest value keeps the terms from overflowing: for {1, 3} with
// scale 2 and shift 6 the sum is e^-4 + e^0, about 1.018.
double exp_sum(const float* x, int64_t from, int64_t to, double scale, double shift) {
  double sum = 0.0;
#if defined(__AVX2__) && defined(__FMA__)
  const __m256d s = _mm256_set1_pd(scale);
  const __m256d c = _mm256_set1_pd(shift);
  double terms[4];
  for (int64_t i = from; i < to; i += 4) {
    const __m256d v = _mm256_mul_pd(s, load4(x, i, to));
    // The mask turns skipped values and padding into 0, so adding them leaves the sum unchanged.
    const __m256d e = _mm256_and_pd(exp4(_mm256_sub_pd(v, c)), finite4(v));
    _mm256_storeu_pd(terms, e);
    for (double t : terms) sum += t;
  }
#else
  for (int64_t i = from; i < to; ++i) {
    const double v = scale * x[i];
    if (std::isfinite(v)) sum += std::exp(v - shift);
  }
#endif
  return sum;
}

// With c the largest value and t positive, no weight exceeds 1: {2, 0} with c 2 and t 0.5 gives 1
// and e^-4, about 0.018. t must not be zero, since 0 / 0 would be NaN.
double exp_weights(const float* x, int32_t n, double c, double t, double* weights) {
  double sum = 0.0;
#if defined(__AVX2__) && defined(__FMA__)
  const __m256d center = _mm256_set1_pd(c);
  const __m256d temperature = _mm256_set1_pd(t);
  double terms[4];
  for (int32_t i = 0; i < n; i += 4) {
    const __m256d v = load4(x, i, n);
    const __m256d e = _mm256_and_pd(exp4(_mm256_div_pd(_mm256_sub_pd(v, center), temperature)), finite4(v));
    _mm256_storeu_pd(terms, e);
    // weights has n entries, so the padded lanes are not stored.
    for (int j = 0; j < 4 && i + j < n; ++j) {
      weights[i + j] = terms[j];
      sum += terms[j];
    }
  }
#else
  for (int32_t i = 0; i < n; ++i) {
    const double w = std::isfinite(x[i]) ? std::exp((static_cast<double>(x[i]) - c) / t) : 0.0;
    weights[i] = w;
    sum += w;
  }
#endif
  return sum;
}

}  // namespace transcribe::whisper

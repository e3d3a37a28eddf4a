#include "speech/models/whisper/erf_gelu.h"

#include <cmath>
#include <cstring>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace transcribe::whisper {
namespace {

constexpr float kSqrtHalf = 0.70710678118654752440084436210484f;

#if defined(__AVX2__) && defined(__FMA__)

// e^x for x in [-16, 0]: x = n ln 2 + r with |r| <= ln 2 / 2, a degree-6 polynomial for e^r
// (relative error 2e-9 before rounding), scaled by 2^n through the exponent bits.
inline __m256 exp_nonpositive(__m256 x) {
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fmadd_ps(n, _mm256_set1_ps(-0.693145751953125f), x);
  r = _mm256_fmadd_ps(n, _mm256_set1_ps(-1.428606765330187045e-06f), r);
  __m256 e = _mm256_set1_ps(1.394110843e-03f);
  e = _mm256_fmadd_ps(e, r, _mm256_set1_ps(8.375126398e-03f));
  e = _mm256_fmadd_ps(e, r, _mm256_set1_ps(4.166635290e-02f));
  e = _mm256_fmadd_ps(e, r, _mm256_set1_ps(1.666641551e-01f));
  e = _mm256_fmadd_ps(e, r, _mm256_set1_ps(5.000000047e-01f));
  e = _mm256_fmadd_ps(e, r, _mm256_set1_ps(1.000000038e+00f));
  e = _mm256_fmadd_ps(e, r, _mm256_set1_ps(1.0f));
  const __m256i scale =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(e, _mm256_castsi256_ps(scale));
}

// erf(u). Below |u| = 0.921875: u times a degree-6 polynomial in u^2 (fitted to erf(u)/u, error
// 4e-10), its constant term 2/sqrt(pi) carried in two floats. From there: 1 - e^(-u^2) g(t) with
// t = 1/(1 + |u|/2) and g a degree-8 polynomial (fitted to erfc(u) e^(u^2), relative error
// 3e-10), u^2 split into its rounded square and the rounding's remainder. From |u| = 3.92 on,
// erf rounds to +-1.
inline __m256 erf8(__m256 u) {
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  const __m256 a = _mm256_andnot_ps(sign_bit, u);
  const __m256 sign = _mm256_and_ps(sign_bit, u);

  const __m256 w = _mm256_mul_ps(u, u);
  __m256 p = _mm256_set1_ps(8.387591046e-05f);
  p = _mm256_fmadd_ps(p, w, _mm256_set1_ps(-8.147202093e-04f));
  p = _mm256_fmadd_ps(p, w, _mm256_set1_ps(5.201466869e-03f));
  p = _mm256_fmadd_ps(p, w, _mm256_set1_ps(-2.685959231e-02f));
  p = _mm256_fmadd_ps(p, w, _mm256_set1_ps(1.128369943e-01f));
  p = _mm256_fmadd_ps(p, w, _mm256_set1_ps(-3.761263403e-01f));
  constexpr double kTwoOverSqrtPi = 1.1283791670955126;
  constexpr float kC0 = static_cast<float>(kTwoOverSqrtPi);
  constexpr float kC0Rest = static_cast<float>(kTwoOverSqrtPi - static_cast<double>(kC0));
  p = _mm256_fmadd_ps(p, w, _mm256_set1_ps(kC0Rest));
  const __m256 near_zero = _mm256_fmadd_ps(u, _mm256_set1_ps(kC0), _mm256_mul_ps(u, p));

  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(a, _mm256_set1_ps(0.5f), one));
  __m256 g = _mm256_set1_ps(4.521473422e-03f);
  g = _mm256_fmadd_ps(g, t, _mm256_set1_ps(1.021549333e-01f));
  g = _mm256_fmadd_ps(g, t, _mm256_set1_ps(-4.430185632e-01f));
  g = _mm256_fmadd_ps(g, t, _mm256_set1_ps(5.372878368e-01f));
  g = _mm256_fmadd_ps(g, t, _mm256_set1_ps(-8.888944691e-02f));
  g = _mm256_fmadd_ps(g, t, _mm256_set1_ps(3.425569513e-01f));
  g = _mm256_fmadd_ps(g, t, _mm256_set1_ps(2.608343406e-01f));
  g = _mm256_fmadd_ps(g, t, _mm256_set1_ps(2.847721099e-01f));
  g = _mm256_fmadd_ps(g, t, _mm256_set1_ps(-1.468195561e-04f));
  const __m256 square = _mm256_mul_ps(a, a);
  const __m256 square_rest = _mm256_fmsub_ps(a, a, square);
  __m256 e = exp_nonpositive(_mm256_sub_ps(_mm256_setzero_ps(), square));
  e = _mm256_fnmadd_ps(e, square_rest, e);  // e^(-square - rest) to first order in rest
  __m256 far = _mm256_fnmadd_ps(e, g, one);
  far = _mm256_blendv_ps(far, one, _mm256_cmp_ps(a, _mm256_set1_ps(3.92f), _CMP_GE_OQ));
  far = _mm256_or_ps(far, sign);

  const __m256 erf =
      _mm256_blendv_ps(far, near_zero, _mm256_cmp_ps(a, _mm256_set1_ps(0.921875f), _CMP_LT_OQ));
  return _mm256_blendv_ps(erf, u, _mm256_cmp_ps(u, u, _CMP_UNORD_Q));  // NaN stays NaN
}

// The same operations and order as ggml's: (0.5 x) (1 + erf(x / sqrt 2)).
inline __m256 gelu8(__m256 x) {
  const __m256 e = erf8(_mm256_mul_ps(x, _mm256_set1_ps(kSqrtHalf)));
  return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), x), _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

void gelu_run(const float* x, const float* bias, float* y, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(x + i);
    if (bias != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(bias + i));
    _mm256_storeu_ps(y + i, gelu8(v));
  }
  if (i < n) {
    // The last few values through the same eight-wide code, so that a value's result never
    // depends on where it lies.
    float tail[8] = {};
    for (size_t k = i; k < n; ++k) tail[k - i] = bias != nullptr ? x[k] + bias[k] : x[k];
    _mm256_storeu_ps(tail, gelu8(_mm256_loadu_ps(tail)));
    std::memcpy(y + i, tail, (n - i) * sizeof(float));
  }
}

#else

void gelu_run(const float* x, const float* bias, float* y, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const float v = bias != nullptr ? x[i] + bias[i] : x[i];
    y[i] = 0.5f * v * (1.0f + std::erf(v * kSqrtHalf));
  }
}

#endif

}  // namespace

void erf_gelu(const float* x, const float* bias, float* y, size_t n) {
  gelu_run(x, bias, y, n);
}

}  // namespace transcribe::whisper

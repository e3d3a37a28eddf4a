// Passes over one row of float logits for the host's token choice (51865 values a step): the
// largest value and its first index, and sums of exponentials in double precision. Eight floats,
// or four doubles, at a time: the C library's exponential (one call per value, 20 ns) and the
// one-value loops took about a tenth of a token's time on the host. The maxima and indices are
// those of the plain loops; the exponentials are within one unit in the last place of the C
// library's (they differ from it in about one value in fifteen by that unit), and the sums add
// the terms in index order, as the plain loops do.
#pragma once

#include <cstdint>

namespace transcribe::whisper {

// The index of the first largest value of [0, n), NaN never winning; 0 when no value is above
// minus infinity.
int32_t first_max_index(const float* x, int32_t n);

// The largest value of [from, to), NaN skipped; minus infinity when there is none.
float max_value(const float* x, int64_t from, int64_t to);

// The largest finite value of [from, to); minus infinity when there is none.
float max_finite_value(const float* x, int64_t from, int64_t to);

// The sum of e^(scale x - shift) over the values of [from, to) whose product with scale is
// finite, in double precision.
double exp_sum(const float* x, int64_t from, int64_t to, double scale, double shift);

// weights[i] = e^((x[i] - c) / t) for the finite x[i], else 0, for i in [0, n), in double
// precision; returns their sum.
double exp_weights(const float* x, int32_t n, double c, double t, double* weights);

}  // namespace transcribe::whisper

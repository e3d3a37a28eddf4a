// GELU with the error function, 0.5 x (1 + erf(x / sqrt 2)), eight values at a time, for the
// encoder's graphs on a CPU backend (encoder_nodes.h). The C library's erff took a fifth of a 30 s window's
// encoder time at one thread (20 ns a value); this one is within about one float rounding of
// the exact function (1.1 units in the last place at most, and the correctly rounded value for
// all but 0.7 % of inputs), where erff itself differs from the correctly rounded value for about
// 6 % of them. It is the exact form, not ggml's tanh approximation.
#pragma once

#include <cstddef>

namespace transcribe::whisper {

// y[i] = GELU(x[i] + bias[i]) for n values (bias may be null: GELU(x[i])); x and y may be the
// same array.
void erf_gelu(const float* x, const float* bias, float* y, size_t n);

}  // namespace transcribe::whisper

// Process-wide FFTW plans. FFTW's planner is not thread-safe, so plans are made once per
// length under one lock and kept until exit; executing a plan on other (equally aligned)
// arrays is thread-safe, which lets every front-end worker share them.
#pragma once

#include <fftw3.h>

namespace transcribe {

// Forward real-to-complex transform of n doubles into n/2 + 1 complex values, unscaled.
// Arrays passed to fftw_execute_dft_r2c must come from fftw_malloc.
fftw_plan real_fft_plan_f64(int n);

// The same in single precision (fftwf_malloc'd arrays).
fftwf_plan real_fft_plan_f32(int n);

}  // namespace transcribe

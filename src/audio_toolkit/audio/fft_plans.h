#pragma once
// FFTW's planner is not thread-safe; every plan of the process is made and destroyed
// through these calls, which switch on FFTW's own planner lock once so that other modules
// planning with FFTW cannot race with us either.

#include <fftw3.h>

namespace parlen::audio {

fftwf_plan plan_r2c(int n, float* in, fftwf_complex* out);
fftwf_plan plan_c2r(int n, fftwf_complex* in, float* out);
fftwf_plan plan_dft_forward(int n, fftwf_complex* in, fftwf_complex* out);
void destroy_plan(fftwf_plan plan);

}  // namespace parlen::audio

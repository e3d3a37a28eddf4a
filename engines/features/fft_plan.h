#pragma once
// Process-wide FFTW plans for the feature pipelines. FFTW's planner is not thread-safe: plans
// are made once per length under a lock (with FFTW's own planner lock switched on, since the
// speech library and the recorder plan in this process too) and kept until exit. Executing a
// plan on other fftwf_malloc'd arrays is thread-safe.

#include <fftw3.h>

#include <cstddef>
#include <memory>

namespace parlen::onnx {

// Forward real-to-complex transform of n floats into n/2 + 1 complex values, unscaled.
fftwf_plan real_fft_plan(int n);

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
using FftwFloats = std::unique_ptr<float[], FftwFree>;
using FftwComplex = std::unique_ptr<fftwf_complex[], FftwFree>;

}  // namespace parlen::onnx

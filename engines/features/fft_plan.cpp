/*
 * Hands out one cached transform plan per length, searching and planning under a single mutex.
 */
#include "engines/features/fft_plan.h"

#include <map>
#include <mutex>

namespace parlen::onnx {

fftwf_plan real_fft_plan(int n) {
  static std::mutex mutex;
  static std::map<int, fftwf_plan> plans;
  static std::once_flag thread_safe_once;
  std::call_once(thread_safe_once, [] { fftwf_make_planner_thread_safe(); });
  std::lock_guard lock(mutex);
  if (auto it = plans.find(n); it != plans.end()) return it->second;
  // These arrays serve planning alone and are freed on return, so callers execute the plan on
  // their own buffers.
  FftwFloats in(fftwf_alloc_real(n));
  FftwComplex out(fftwf_alloc_complex(n / 2 + 1));
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.get(), out.get(), FFTW_ESTIMATE);
  plans.emplace(n, plan);
  return plan;
}

}  // namespace parlen::onnx

#include "src/audio_toolkit/audio/fft_plans.h"

#include <mutex>

namespace parlen::audio {

namespace {
std::once_flag g_thread_safe_once;
std::mutex g_plan_mutex;

std::unique_lock<std::mutex> planner_lock() {
  std::call_once(g_thread_safe_once, [] { fftwf_make_planner_thread_safe(); });
  return std::unique_lock(g_plan_mutex);
}
}  // namespace

fftwf_plan plan_r2c(int n, float* in, fftwf_complex* out) {
  auto lock = planner_lock();
  return fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
}

fftwf_plan plan_c2r(int n, fftwf_complex* in, float* out) {
  auto lock = planner_lock();
  return fftwf_plan_dft_c2r_1d(n, in, out, FFTW_ESTIMATE);
}

fftwf_plan plan_dft_forward(int n, fftwf_complex* in, fftwf_complex* out) {
  auto lock = planner_lock();
  return fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_ESTIMATE);
}

void destroy_plan(fftwf_plan plan) {
  if (!plan) return;
  auto lock = planner_lock();
  fftwf_destroy_plan(plan);
}

}  // namespace parlen::audio

#include "speech/core/fft_plans.h"

#include <map>
#include <mutex>

namespace transcribe {
namespace {

// Guards both plan maps and our own planner calls; taken only while a plan is looked up or
// made. FFTW's planner lock is switched on as well, because other modules of the process may
// plan with FFTW without this mutex.
std::mutex g_plan_mutex;

std::unique_lock<std::mutex> planner_lock() {
  static std::once_flag thread_safe_once;
  std::call_once(thread_safe_once, [] {
    fftw_make_planner_thread_safe();
    fftwf_make_planner_thread_safe();
  });
  return std::unique_lock<std::mutex>(g_plan_mutex);
}

}  // namespace

fftw_plan real_fft_plan_f64(int n) {
  static std::map<int, fftw_plan> plans;
  auto lock = planner_lock();
  auto it = plans.find(n);
  if (it != plans.end()) return it->second;
  double* in = fftw_alloc_real(n);
  fftw_complex* out = fftw_alloc_complex(n / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
  fftw_free(in);
  fftw_free(out);
  plans.emplace(n, plan);
  return plan;
}

fftwf_plan real_fft_plan_f32(int n) {
  static std::map<int, fftwf_plan> plans;
  auto lock = planner_lock();
  auto it = plans.find(n);
  if (it != plans.end()) return it->second;
  float* in = fftwf_alloc_real(n);
  fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
  fftwf_free(in);
  fftwf_free(out);
  plans.emplace(n, plan);
  return plan;
}

}  // namespace transcribe

#include "speech/core/fft_plans.h"

#include <map>
#include <mutex>

namespace transcribe {
namespace {

// Guards the FFTW planner and both plan maps; taken only while a plan is looked up or made.
std::mutex g_plan_mutex;

}  // namespace

fftw_plan real_fft_plan_f64(int n) {
  static std::map<int, fftw_plan> plans;
  std::lock_guard<std::mutex> lock(g_plan_mutex);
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
  std::lock_guard<std::mutex> lock(g_plan_mutex);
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

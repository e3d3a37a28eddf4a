// The GigaAM log-mel front-end: uncentred frames, window at the start of the FFT buffer,
// power spectrum, one matrix product with the filterbank, clamped natural logarithm.
#include <cblas.h>
#include <algorithm>
#include <cmath>
#include <complex>
#include <thread>
#include <vector>

#include "speech/core/compute_runner.h"
#include "speech/models/gigaam/model.h"

namespace transcribe::gigaam {
namespace {

using Complex = std::complex<float>;
constexpr double kPi = 3.14159265358979323846;
// Keeps the logarithm finite: a silent band with power 0 becomes log(1e-9), about -20.7, and the
// upper bound gives about +20.7.
constexpr float kClampMin = 1e-9f;
constexpr float kClampMax = 1e9f;

// Radix-2 decimation in time while the length is even; odd lengths are transformed directly.
void dft(const float* x, size_t stride, int n, Complex* out, std::vector<Complex>& scratch) {
  if (n == 1) {
    out[0] = Complex(x[0], 0.0f);
    return;
  }
  // The direct sum costs n squared steps, which stays cheap because only the odd remainder gets
  // here: a length of 400 is halved to 200, 100, 50 and then 25. The sums run in double to limit
  // rounding error.
  if (n % 2 != 0) {
    for (int k = 0; k < n; ++k) {
      double re = 0.0;
      double im = 0.0;
      for (int j = 0; j < n; ++j) {
        const double angle = -2.0 * kPi * static_cast<double>(k) * j / n;
        re += x[j * stride] * std::cos(angle);
        im += x[j * stride] * std::sin(angle);
      }
      out[k] = Complex(static_cast<float>(re), static_cast<float>(im));
    }
    return;
  }
  const int half = n / 2;
  // The halves are written into `out` and combined in place through a copy.
  dft(x, stride * 2, half, out, scratch);
  // Even-indexed samples go to the first half of `out` and odd-indexed ones to the second.
  // Doubling the stride selects them without copying the input.
  dft(x + stride, stride * 2, half, out + half, scratch);
  // Each step below writes both out[k] and out[k + half], so the two half spectra must be copied
  // before they are overwritten.
  std::vector<Complex> even(out, out + half);
  std::vector<Complex> odd(out + half, out + n);
  for (int k = 0; k < half; ++k) {
    // One twiddle factor serves two bins, because the factor for k + half is the negative of the
    // one for k.
    const double angle = -2.0 * kPi * k / n;
    const Complex w(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
    const Complex t = w * odd[static_cast<size_t>(k)];
    out[k] = even[static_cast<size_t>(k)] + t;
    out[k + half] = even[static_cast<size_t>(k)] - t;
  }
}

}  // namespace

// Turns samples into log-mel features: worker threads fill a frames x bins power matrix, and one
// matrix product then maps it to mel bands. Features are laid out band by band, so band m of frame
// t is at m * frames + t. Input shorter than one window is rejected with empty features and
// n_frames at 0.
transcribe_status gigaam_frontend_compute(const GigaamFrontend& fe, const float* samples, int64_t n_samples,
                                          int n_threads, std::vector<float>& features, int& n_frames) {
  n_frames = 0;
  features.clear();
  if (samples == nullptr || fe.win_length < 1 || fe.hop_length < 1 || fe.n_fft < fe.win_length ||
      n_samples < fe.win_length || fe.window.size() < static_cast<size_t>(fe.win_length) ||
      fe.filterbank.size() < static_cast<size_t>(fe.num_mels) * fe.n_bins)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Counts whole windows only, without padding; samples after the last full window are dropped.
  // With 1000 samples, a window of 400 and a hop of 160, 600 / 160 + 1 gives 4 frames.
  const int64_t frames = (n_samples - fe.win_length) / fe.hop_length + 1;
  const size_t bins = static_cast<size_t>(fe.n_bins);
  std::vector<float> power(static_cast<size_t>(frames) * bins);
  const int threads = n_threads < 1 ? resolve_n_threads(8) : n_threads;
  // No more workers than frames, and at least one.
  const int workers = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(threads, frames)));
  auto work = [&](int w) {
    std::vector<float> buffer(static_cast<size_t>(fe.n_fft));
    std::vector<Complex> spectrum(static_cast<size_t>(fe.n_fft));
    std::vector<Complex> scratch;
    // Worker w takes frames w, w + workers, w + 2 * workers and so on. Each row of `power` thus
    // has exactly one writer and no lock is needed.
    for (int64_t t = w; t < frames; t += workers) {
      std::fill(buffer.begin(), buffer.end(), 0.0f);
      const float* frame = samples + t * fe.hop_length;
      // Only the first win_length entries are written; the rest of the FFT buffer stays zero when
      // the window is shorter than the FFT.
      for (int i = 0; i < fe.win_length; ++i)
        buffer[static_cast<size_t>(i)] = frame[i] * fe.window[static_cast<size_t>(i)];
      dft(buffer.data(), 1, fe.n_fft, spectrum.data(), scratch);
      float* row = power.data() + static_cast<size_t>(t) * bins;
      // std::norm is the squared magnitude, so this is power, not amplitude. Only the first n_bins
      // values of the full spectrum are kept.
      for (size_t k = 0; k < bins; ++k) row[k] = std::norm(spectrum[k]);
    }
  };
  std::vector<std::thread> pool;
  for (int w = 1; w < workers; ++w) pool.emplace_back(work, w);
  work(0);
  // All rows must be complete before the matrix product reads them.
  for (auto& th : pool) th.join();

  features.assign(static_cast<size_t>(fe.num_mels) * static_cast<size_t>(frames), 0.0f);
  // mel [num_mels x frames] = filterbank [num_mels x bins] * power^T [bins x frames]
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, fe.num_mels, static_cast<int>(frames), fe.n_bins, 1.0f,
              fe.filterbank.data(), fe.n_bins, power.data(), fe.n_bins, 0.0f, features.data(),
              static_cast<int>(frames));
  for (float& v : features) v = std::log(std::clamp(v, kClampMin, kClampMax));
  n_frames = static_cast<int>(frames);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam

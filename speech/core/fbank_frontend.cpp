/*
 * Turns raw samples into stacked log-mel features. The constructor checks the configuration and
 * precomputes the mel filterbank and window, or records an error and stops. The compute function
 * reads those tables without changing them: it frames the signal, takes each frame's power
 * spectrum and log-mel energies, then joins neighbouring frames into wider rows and optionally
 * normalises them. It returns the number of rows, with 0 and an empty output when there is nothing
 * to give.
 */
#include "speech/core/fbank_frontend.h"

#include <algorithm>
#include <cmath>

#include "speech/core/fft_plans.h"

namespace transcribe {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kEnergyFloor = 1.1920929e-7f;  // 2^-23
constexpr float kPreEmphasis = 0.97f;

// Converts Hz to mels; htk_hz is its exact inverse, and the two must keep the same constants for
// the filter edges to land correctly.
double htk_mel(double f) {
  return 1127.0 * std::log(1.0 + f / 700.0);
}
double htk_hz(double m) {
  return 700.0 * (std::exp(m / 1127.0) - 1.0);
}

}  // namespace

FbankFrontend::FbankFrontend(FbankFrontendConfig config) : config_(std::move(config)) {
  // Bound to the member, since the parameter has already been moved from.
  const FbankFrontendConfig& c = config_;
  // The FFT length doubles up from the frame length, so a frame beyond a million samples
  // (a minute of audio) is refused before the doubling could overflow.
  constexpr int kMaxFrameLength = 1 << 20;
  // The feature_dim bound guarantees that lfr_m stacked frames of num_mels values fit in one
  // output row.
  if (c.frame_length < 1 || c.frame_length > kMaxFrameLength || c.num_mels < 1 || c.lfr_m < 1 ||
      c.lfr_n < 0 || c.frame_shift < 0 || c.sample_rate < 1 || c.feature_dim < c.lfr_m * c.num_mels) {
    error_ = "fbank front-end: bad geometry (frame_length=" + std::to_string(c.frame_length) +
             " num_mels=" + std::to_string(c.num_mels) + " lfr_m=" + std::to_string(c.lfr_m) +
             " feature_dim=" + std::to_string(c.feature_dim) + ")";
    return;
  }
  // Checked once here because the normalisation loop indexes both vectors up to feature_dim
  // without a test.
  if (c.apply_cmvn && (c.cmvn_shift.size() < static_cast<size_t>(c.feature_dim) ||
                       c.cmvn_scale.size() < static_cast<size_t>(c.feature_dim))) {
    error_ = "fbank front-end: CMVN vectors shorter than feature_dim " + std::to_string(c.feature_dim);
    return;
  }
  while (n_fft_ < c.frame_length) n_fft_ *= 2;

  const int n_bins = n_fft_ / 2 + 1;
  const double mel_lo = htk_mel(20.0);
  const double mel_hi = htk_mel(c.sample_rate / 2.0);
  // Filters overlap by half: num_mels triangles need num_mels + 2 edge points, hence num_mels + 1
  // equal steps on the mel scale.
  const double step = (mel_hi - mel_lo) / (c.num_mels + 1);
  filterbank_.assign(static_cast<size_t>(c.num_mels) * n_bins, 0.0f);
  for (int i = 0; i < c.num_mels; ++i) {
    const double l = htk_hz(mel_lo + i * step);
    const double m = htk_hz(mel_lo + (i + 1) * step);
    const double r = htk_hz(mel_lo + (i + 2) * step);
    for (int j = 0; j < n_bins; ++j) {
      // Centre frequency of bin j; at 16000 Hz with a 512-point FFT, bins lie 31.25 Hz apart.
      const double f = static_cast<double>(j) * c.sample_rate / n_fft_;
      double w = 0.0;
      if (f > l && f <= m) {
        w = (f - l) / (m - l);
      } else if (f > m && f < r) {
        w = (r - f) / (r - m);
      }
      filterbank_[static_cast<size_t>(i) * n_bins + j] = static_cast<float>(std::max(w, 0.0));
    }
  }

  window_.resize(c.frame_length);
  // A single-sample window would divide by zero in the Hamming formula below.
  if (c.frame_length == 1) {
    window_[0] = 1.0f;
  } else {
    for (int j = 0; j < c.frame_length; ++j) {
      window_[j] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * kPi * j / (c.frame_length - 1)));
    }
  }
}

std::unique_ptr<FbankFrontend> fbank_frontend_make_unique(FbankFrontendConfig&& config) {
  return std::make_unique<FbankFrontend>(std::move(config));
}

int fbank_frontend_compute(const FbankFrontend& fe, const float* samples, size_t n_samples,
                           std::vector<float>& out) {
  out.clear();
  const FbankFrontendConfig& c = fe.config();
  if (!fe.valid() || samples == nullptr || n_samples < static_cast<size_t>(c.frame_length)) return 0;

  const size_t len = static_cast<size_t>(c.frame_length);
  // Only whole frames count and a shorter tail is dropped: 16000 samples with length 400 and shift
  // 160 give 15600 / 160 + 1 = 98. A zero shift means one frame and avoids the division.
  const size_t n_frames = c.frame_shift == 0 ? 1 : (n_samples - len) / c.frame_shift + 1;
  const int n_fft = fe.n_fft();
  const int n_bins = n_fft / 2 + 1;
  const int n_mels = c.num_mels;
  const float scale = c.upscale_samples ? 32768.0f : 1.0f;

  std::vector<float> fbank(n_frames * n_mels);
  std::vector<float> frame(len);
  std::vector<float> power(n_bins);
  // FFTW's own allocator supplies the alignment that executing an existing plan on new arrays
  // relies on.
  double* in = fftw_alloc_real(n_fft);
  fftw_complex* spectrum = fftw_alloc_complex(n_bins);
  fftw_plan plan = real_fft_plan_f64(n_fft);
  for (size_t i = 0; i < n_frames; ++i) {
    const float* src = samples + i * c.frame_shift;
    double sum = 0.0;
    for (size_t j = 0; j < len; ++j) {
      frame[j] = src[j] * scale;
      sum += frame[j];
    }
    const float mean = static_cast<float>(sum / static_cast<double>(len));
    for (float& x : frame) x -= mean;
    // Runs backwards so that frame[j - 1] still holds its unfiltered value when it is used.
    for (size_t j = len - 1; j >= 1; --j) frame[j] -= kPreEmphasis * frame[j - 1];
    // The first sample has no predecessor and acts as its own, leaving 0.03 of it.
    frame[0] *= 1.0f - kPreEmphasis;
    for (size_t j = 0; j < len; ++j) in[j] = static_cast<double>(frame[j] * fe.window()[j]);
    for (int j = static_cast<int>(len); j < n_fft; ++j) in[j] = 0.0;
    fftw_execute_dft_r2c(plan, in, spectrum);
    for (int k = 0; k < n_bins; ++k)
      power[k] = static_cast<float>(spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1]);
    for (int m = 0; m < n_mels; ++m) {
      const float* fb = &fe.filterbank()[static_cast<size_t>(m) * n_bins];
      float energy = 0.0f;
      for (int k = 0; k < n_bins; ++k) energy += fb[k] * power[k];
      // The floor keeps silence finite: zero energy becomes about -15.94 instead of minus
      // infinity.
      fbank[i * n_mels + m] = std::log(std::max(energy, kEnergyFloor));
    }
  }
  fftw_free(in);
  fftw_free(spectrum);

  // The constructor accepts a zero lfr_n, which ends here with no rows, ahead of the division by
  // it.
  if (c.lfr_n <= 0) return 0;
  // Rounds up so the last frames still get a row: 98 frames with lfr_n 6 give 17.
  const size_t t_lfr = (n_frames + c.lfr_n - 1) / c.lfr_n;
  const size_t dim = static_cast<size_t>(c.feature_dim);
  // Columns past lfr_m * num_mels are not written by the stacking and keep this zero until
  // normalisation.
  out.assign(t_lfr * dim, 0.0f);
  const long back = (c.lfr_m - 1) / 2;
  for (size_t j = 0; j < t_lfr; ++j) {
    for (int l = 0; l < c.lfr_m; ++l) {
      long s = static_cast<long>(j) * c.lfr_n + l - back;
      // Repeats the edge frames where the stack overhangs. With lfr_m 7, back is 3, so row 0 takes
      // frame 0 four times, then frames 1, 2 and 3.
      s = std::clamp(s, 0L, static_cast<long>(n_frames) - 1);
      std::copy_n(&fbank[s * n_mels], n_mels, &out[j * dim + static_cast<size_t>(l) * n_mels]);
    }
  }
  // The shift is added before scaling: a value of -10 with shift 8 and scale 0.5 becomes -1.
  if (c.apply_cmvn && dim > 0) {
    for (size_t j = 0; j < t_lfr; ++j) {
      for (size_t x = 0; x < dim; ++x)
        out[j * dim + x] = (out[j * dim + x] + c.cmvn_shift[x]) * c.cmvn_scale[x];
    }
  }
  return static_cast<int>(t_lfr);
}

}  // namespace transcribe

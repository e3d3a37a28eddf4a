/*
 * Turns a run of samples into a matrix of log mel energies. The constructor validates the
 * configuration and prepares the window and filterbank once; compute then pads and pre-emphasises
 * the signal a block at a time, windows and transforms each frame on worker threads, applies the
 * filterbank and a logarithm, and normalises the result. Power-of-two sizes take a
 * double-precision transform with a BLAS product, others a single-precision transform with a
 * per-frame sum. Rows are bands and columns are frames, so value (m, t) sits at m * frames + t.
 */
#include "speech/core/mel_frontend.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "speech/core/compute_runner.h"
#include "speech/core/fft_plans.h"

namespace transcribe {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Floor of the plain natural-log convention: 2^-24.
constexpr float kLogEpsilon = 5.9604645e-8f;

bool is_power_of_two(int n) {
  return n >= 1 && (n & (n - 1)) == 0;
}

// The scale is linear up to 1000 Hz, at 200/3 Hz per mel, and logarithmic above, where 27 mels
// multiply the frequency by 6.4. The parts meet at mel 15; 500 Hz gives 7.5 and 6400 Hz gives 42.
double hz_to_mel(double f) {
  static const double log_step = std::log(6.4) / 27.0;
  return f < 1000.0 ? f / (200.0 / 3.0) : 15.0 + std::log(f / 1000.0) / log_step;
}

double mel_to_hz(double m) {
  static const double log_step = std::log(6.4) / 27.0;
  return m < 15.0 ? m * 200.0 / 3.0 : 1000.0 * std::exp((m - 15.0) * log_step);
}

enum class Pad { None, Constant, Reflect };

Pad pad_kind(const std::string& mode) {
  if (mode == "none") return Pad::None;
  if (mode == "constant") return Pad::Constant;
  return Pad::Reflect;
}

// Frames are transformed a block at a time, each block's stretch of the padded signal made
// from the samples alone: a long recording costs its features and one block, not copies of it
// in the transform's precision and a power spectrum of every frame.
constexpr size_t kBlockFrames = 8192;

// Sample i after pre-emphasis, in the precision R of the chosen transform path.
template <typename R>
R emphasised(const float* x, size_t i, const MelFrontendConfig& cfg) {
  if (i == 0 || cfg.pre_emphasis == 0.0f) return static_cast<R>(x[i]);
  return static_cast<R>(x[i]) - static_cast<R>(cfg.pre_emphasis) * static_cast<R>(x[i - 1]);
}

// Values [begin, begin + count) of the pre-emphasised signal padded as the config says: "none"
// pads n_fft - win_length zeros at the end, "constant" n_fft / 2 zeros at each side, and
// reflect mirrors n_fft / 2 samples at each side (not repeating the edge). An odd n_fft gets
// one extra trailing zero so that the last centred frame stays inside the signal.
template <typename R>
void padded_stretch(const float* x, size_t n, const MelFrontendConfig& cfg, size_t begin, size_t count,
                    std::vector<R>& out) {
  const size_t half = static_cast<size_t>(cfg.n_fft / 2);
  const Pad pad = pad_kind(cfg.pad_mode);
  out.resize(count);
  for (size_t k = 0; k < count; ++k) {
    const size_t p = begin + k;
    R v = R(0);
    if (pad == Pad::None) {
      if (p < n) v = emphasised<R>(x, p, cfg);
    } else if (p < half) {
      // Worked case with n_fft 4 and n 5: half is 2 and positions 0 to 8 read samples 2 1 0 1 2 3
      // 4 3 2. Pre-emphasis is taken at the mirrored index, so the padding copies emphasised
      // values. Both mirrors need n >= half + 1, which compute checks, or the unsigned index would
      // wrap.
      if (pad == Pad::Reflect) v = emphasised<R>(x, half - p, cfg);
    } else if (p - half < n) {
      v = emphasised<R>(x, p - half, cfg);
    } else if (pad == Pad::Reflect && p - half - n < half) {
      v = emphasised<R>(x, n - 2 - (p - half - n), cfg);
    }
    out[k] = v;
  }
}

// Runs worker(t) for t in [0, T) with worker 0 on the calling thread.
template <typename F>
void run_workers(int n_workers, F&& worker) {
  std::vector<std::thread> threads;
  // n_workers must be at least 1, or the reserve size would wrap. The threads are joined before
  // the return, so worker may refer to the caller's locals.
  threads.reserve(n_workers - 1);
  for (int t = 1; t < n_workers; ++t) threads.emplace_back(worker, t);
  worker(0);
  for (auto& th : threads) th.join();
}

}  // namespace

std::vector<float> slaney_mel_filterbank(int num_mels, int n_fft, int sample_rate, double f_min,
                                         double f_max) {
  const int n_bins = n_fft / 2 + 1;
  const double mel_lo = hz_to_mel(f_min);
  const double mel_hi = hz_to_mel(f_max);
  std::vector<double> h(num_mels + 2);
  // num_mels filters need num_mels + 2 edges, evenly spaced in mel: filter m rises from h[m] to a
  // peak at h[m + 1] and falls to zero at h[m + 2].
  for (int i = 0; i < num_mels + 2; ++i) h[i] = mel_to_hz(mel_lo + (mel_hi - mel_lo) * i / (num_mels + 1));
  std::vector<float> fb(static_cast<size_t>(num_mels) * n_bins);
  for (int m = 0; m < num_mels; ++m) {
    const double d0 = h[m + 1] - h[m];
    const double d1 = h[m + 2] - h[m + 1];
    // Scales each triangle to unit area in Hz, so wide high-frequency filters do not outweigh
    // narrow low ones.
    const double norm = 2.0 / (h[m + 2] - h[m]);
    for (int k = 0; k < n_bins; ++k) {
      const double b = static_cast<double>(sample_rate) * k / n_fft;
      const double w = std::max(0.0, std::min((b - h[m]) / d0, (h[m + 2] - b) / d1));
      fb[static_cast<size_t>(m) * n_bins + k] = static_cast<float>(w * norm);
    }
  }
  return fb;
}

// A bad configuration does not throw; it leaves a message in error_ and returns before the window
// and filterbank are built. The geometry test comes first because the later size checks rely on
// positive values.
MelFrontend::MelFrontend(MelFrontendConfig config) : config_(std::move(config)) {
  const MelFrontendConfig& c = config_;
  if (c.n_fft < 1 || c.win_length < 1 || c.win_length > c.n_fft || c.hop_length < 1 || c.num_mels < 1) {
    error_ = "mel front-end: bad geometry (n_fft=" + std::to_string(c.n_fft) +
             " win_length=" + std::to_string(c.win_length) + " hop_length=" + std::to_string(c.hop_length) +
             " num_mels=" + std::to_string(c.num_mels) + ")";
    return;
  }
  n_bins_ = c.n_fft / 2 + 1;
  if (!c.mel_filterbank.empty() && c.mel_filterbank.size() != static_cast<size_t>(c.num_mels) * n_bins_) {
    error_ = "mel front-end: filterbank has " + std::to_string(c.mel_filterbank.size()) +
             " values, expected " + std::to_string(static_cast<size_t>(c.num_mels) * n_bins_);
    return;
  }
  // A filterbank made here needs a band to spread its filters over.
  if (c.mel_filterbank.empty() && !(c.f_min >= 0.0f && c.f_max > c.f_min)) {
    error_ = "mel front-end: empty mel band (f_min=" + std::to_string(c.f_min) +
             " f_max=" + std::to_string(c.f_max) + ")";
    return;
  }
  if (!c.window_values.empty() && c.window_values.size() < static_cast<size_t>(c.win_length)) {
    error_ = "mel front-end: window has " + std::to_string(c.window_values.size()) + " values, expected " +
             std::to_string(c.win_length);
    return;
  }

  window_.assign(c.n_fft, 0.0);
  const int offset = (c.n_fft - c.win_length) / 2;
  if (c.window_values.empty()) {
    // The periodic window divides by win_length and the symmetric one by win_length - 1. A
    // symmetric window of length 1 would divide by zero and becomes 1.0.
    const double denom = c.window == "hann_periodic" ? c.win_length : c.win_length - 1;
    for (int i = 0; i < c.win_length; ++i) {
      window_[offset + i] = denom > 0 ? 0.5 - 0.5 * std::cos(2.0 * kPi * i / denom) : 1.0;
    }
  } else {
    // With "none" the padding zeros all lie at the end, so a supplied window starts at the frame's
    // first sample; otherwise it is centred, 56 zeros in for win_length 400 and n_fft 512.
    const int at = c.pad_mode == "none" ? 0 : offset;
    for (int i = 0; i < c.win_length; ++i) window_[at + i] = c.window_values[i];
  }

  filterbank_ = c.mel_filterbank.empty()
                    ? slaney_mel_filterbank(c.num_mels, c.n_fft, c.sample_rate, c.f_min, c.f_max)
                    : c.mel_filterbank;
}

transcribe_status MelFrontend::compute(const float* samples, size_t n_samples, std::vector<float>& out,
                                       int& n_bands, int& n_frames, int n_threads) const {
  if (samples == nullptr || !valid()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const MelFrontendConfig& c = config_;
  const size_t n = n_samples;
  const size_t hop = static_cast<size_t>(c.hop_length);
  const size_t half = static_cast<size_t>(c.n_fft / 2);
  const Pad pad = pad_kind(c.pad_mode);

  size_t frames = 0;
  if (pad == Pad::None) {
    // Checked before the subtraction, which is unsigned and would wrap.
    if (n < static_cast<size_t>(c.win_length)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    frames = (n - c.win_length) / hop + 1;
  } else {
    // For 16000 samples and a hop of 160, this gives 100 frames with ceil_frames and 101 without;
    // the unpadded branch with win_length 400 gives 98. At least two are needed since the
    // normalisations may drop or blank the last one.
    frames = c.ceil_frames ? (n + hop - 1) / hop : n / hop + 1;
    if (frames < 2) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (pad == Pad::Reflect && n < half + 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const bool whisper_log = c.normalize == "per_utterance" || c.normalize == "global";
  if (whisper_log && frames < 2) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  int workers = n_threads >= 1 ? n_threads : std::min(resolve_n_threads(8), 8);
  workers = std::max(1, static_cast<int>(std::min<size_t>(workers, frames)));

  const int n_mels = c.num_mels;
  const int n_fft = c.n_fft;
  const int bins = n_bins_;
  std::vector<float> mel(static_cast<size_t>(n_mels) * frames);

  auto log_double = [&](double x) -> double {
    if (whisper_log) return std::log10(std::max(x, 1e-10));
    if (c.log_clamp_min > 0.0f) return std::log(std::max(x, static_cast<double>(c.log_clamp_min)));
    return std::log(x + static_cast<double>(kLogEpsilon));
  };

  // The padded signal that block [f0, f0 + count) of frames reads.
  auto block_signal = [&](auto& signal, size_t f0, size_t count) {
    // The stretch covers count frames, (count - 1) * hop + n_fft values. The next block starts at
    // its own first frame, so the overlap between blocks is made again rather than carried over.
    padded_stretch(samples, n, c, f0 * hop, (count - 1) * hop + static_cast<size_t>(n_fft), signal);
  };
  if (is_power_of_two(n_fft)) {
    // Fetched before the threads start: FFTW's execute functions may run concurrently on one plan,
    // given separate arrays, whereas planning may not.
    fftw_plan plan = real_fft_plan_f64(n_fft);
    std::vector<double> signal;
    std::vector<float> power;
    for (size_t f0 = 0; f0 < frames; f0 += kBlockFrames) {
      const size_t count = std::min(kBlockFrames, frames - f0);
      const int block_workers = static_cast<int>(std::min<size_t>(workers, count));
      block_signal(signal, f0, count);
      power.resize(count * bins);
      run_workers(block_workers, [&](int t) {
        double* in = fftw_alloc_real(n_fft);
        fftw_complex* spectrum = fftw_alloc_complex(bins);
        // Worker t takes frames t, t + block_workers and so on, so no two workers write the same
        // row and no lock is needed.
        for (size_t f = t; f < count; f += block_workers) {
          const double* frame = &signal[f * hop];
          for (int i = 0; i < n_fft; ++i) in[i] = frame[i] * window_[i];
          fftw_execute_dft_r2c(plan, in, spectrum);
          float* row = &power[f * bins];
          for (int k = 0; k < bins; ++k)
            row[k] = static_cast<float>(spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1]);
        }
        fftw_free(in);
        fftw_free(spectrum);
      });
      // Multiplies the filterbank (n_mels x bins) by the transposed power (bins x count). The
      // leading dimension of the output is the full frame count, so the block lands in columns f0
      // to f0 + count - 1 of every band.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n_mels, static_cast<int>(count), bins, 1.0f,
                  filterbank_.data(), bins, power.data(), bins, 0.0f, mel.data() + f0,
                  static_cast<int>(frames));
    }
    for (float& x : mel) {
      if (whisper_log) {
        x = static_cast<float>(std::log10(std::max(static_cast<double>(x), 1e-10)));
      } else if (c.log_clamp_min > 0.0f) {
        x = std::log(std::max(x, c.log_clamp_min));
      } else {
        x = std::log(x + kLogEpsilon);
      }
    }
  } else {
    std::vector<float> window_f(window_.begin(), window_.end());
    fftwf_plan plan = real_fft_plan_f32(n_fft);
    std::vector<float> signal;
    for (size_t f0 = 0; f0 < frames; f0 += kBlockFrames) {
      const size_t count = std::min(kBlockFrames, frames - f0);
      const int block_workers = static_cast<int>(std::min<size_t>(workers, count));
      block_signal(signal, f0, count);
      run_workers(block_workers, [&](int t) {
        float* in = fftwf_alloc_real(n_fft);
        fftwf_complex* spectrum = fftwf_alloc_complex(bins);
        std::vector<float> power(bins);
        for (size_t f = t; f < count; f += block_workers) {
          const float* frame = &signal[f * hop];
          for (int i = 0; i < n_fft; ++i) in[i] = frame[i] * window_f[i];
          fftwf_execute_dft_r2c(plan, in, spectrum);
          for (int k = 0; k < bins; ++k)
            power[k] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
          for (int m = 0; m < n_mels; ++m) {
            const float* fb = &filterbank_[static_cast<size_t>(m) * bins];
            // Summed in double, unlike the BLAS product above, and the logarithm is taken before
            // narrowing to float; sharing one arithmetic between the paths would change low-order
            // digits.
            double acc = 0.0;
            for (int k = 0; k < bins; ++k) acc += static_cast<double>(fb[k]) * power[k];
            mel[static_cast<size_t>(m) * frames + f0 + f] = static_cast<float>(log_double(acc));
          }
        }
        fftwf_free(in);
        fftwf_free(spectrum);
      });
    }
  }

  // Normalisation in place, then into the caller's vector.
  size_t out_frames = frames;
  if (c.normalize == "none") {
    out = std::move(mel);
    if (pad != Pad::None) {
      for (int m = 0; m < n_mels; ++m) {
        // The frames from n / hop on are blanked but still counted in n_frames: 16000 samples at
        // hop 160 clear frame 100 of 101.
        for (size_t t = n / hop; t < frames; ++t) out[static_cast<size_t>(m) * frames + t] = 0.0f;
      }
    }
  } else if (whisper_log) {
    out_frames = frames - 1;
    double max_value = c.global_log_mel_max;
    if (c.normalize == "per_utterance") {
      max_value = -INFINITY;
      for (int m = 0; m < n_mels; ++m) {
        for (size_t t = 0; t < out_frames; ++t) max_value = std::max(max_value, double(mel[m * frames + t]));
      }
    }
    // Eight decades below the peak. With a maximum of 0 the floor is -8, and the scaling below
    // maps that range to -1 up to 1.
    const double floor_value = max_value - 8.0;
    // In place: each value moves to an index no later than its own, after it has been read.
    for (int m = 0; m < n_mels; ++m) {
      for (size_t t = 0; t < out_frames; ++t) {
        const double x = std::max(static_cast<double>(mel[m * frames + t]), floor_value);
        mel[m * out_frames + t] = static_cast<float>((x + 4.0) / 4.0);
      }
    }
    mel.resize(static_cast<size_t>(n_mels) * out_frames);
    out = std::move(mel);
  } else {
    const size_t trailing = c.pad_mode == "constant" ? 1 : 0;
    // In constant mode the last frame is left out of the mean and spread and then zeroed; two
    // frames were required above, so len is at least 1.
    const size_t len = frames - trailing;
    for (int m = 0; m < n_mels; ++m) {
      // In place: a value is rewritten only after the band's mean and spread have read it.
      float* row = &mel[m * frames];
      float* dst = row;
      float sum = 0.0f;
      for (size_t t = 0; t < len; ++t) sum += row[t];
      const float mean = sum / static_cast<float>(len);
      float sq = 0.0f;
      for (size_t t = 0; t < len; ++t) sq += (row[t] - mean) * (row[t] - mean);
      // One frame has no spread; its deviation is 0 rather than 0/0.
      const float sigma = len > 1 ? std::sqrt(sq / static_cast<float>(len - 1)) : 0.0f;
      // The small addend keeps a flat band finite: with sigma 0 the divisor is 1e-5 rather than 0.
      const float inv = 1.0f / (sigma + 1e-5f);
      for (size_t t = 0; t < len; ++t) dst[t] = (row[t] - mean) * inv;
      if (trailing == 1) dst[len] = 0.0f;
    }
    out = std::move(mel);
  }
  // The caller's out, n_bands and n_frames are written only on success; the error returns above
  // leave them as they were.
  n_bands = n_mels;
  n_frames = static_cast<int>(out_frames);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe

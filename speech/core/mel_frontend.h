// Log-mel spectrogram front-end shared by the families that take log-mel input. The
// convention (log base, normalisation, padding, window) is chosen by the config alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/block_support.h"

namespace transcribe {

struct MelFrontendConfig {
  int32_t sample_rate = 16000;
  int32_t num_mels = 128;
  int32_t n_fft = 512;
  int32_t win_length = 400;
  int32_t hop_length = 160;
  float pre_emphasis = 0.97f;  // 0 switches it off
  float f_min = 0.0f;
  float f_max = 8000.0f;
  std::string pad_mode = "reflect";       // "none", "constant", anything else reflects
  std::string window = "hann_symmetric";  // "hann_periodic" or symmetric Hann
  std::string normalize = "per_feature";  // "per_feature", "per_utterance", "global", "none"
  float global_log_mel_max = 1.5f;
  std::vector<float> mel_filterbank;  // row-major [num_mels][n_fft/2 + 1]; empty = built-in Slaney
  float log_clamp_min = 0.0f;         // > 0: ln(max(x, log_clamp_min))
  std::vector<float> window_values;   // replaces the built-in Hann window when given
  bool ceil_frames = false;           // ceil(n / hop) frames instead of n / hop + 1
};

class MelFrontend {
 public:
  explicit MelFrontend(MelFrontendConfig config);

  // Log-mel features of one utterance, row-major [bands][frames]. Several threads may
  // compute on one front-end at once. n_threads < 1 = automatic (at most 8).
  transcribe_status compute(const float* samples, size_t n_samples, std::vector<float>& out, int& n_bands,
                            int& n_frames, int n_threads) const;

  const MelFrontendConfig& config() const { return config_; }
  int n_bins() const { return n_bins_; }
  const std::vector<double>& window() const { return window_; }
  const std::vector<float>& filterbank() const { return filterbank_; }
  // False when the config would make compute read or write outside its buffers; compute
  // then answers TRANSCRIBE_ERR_INVALID_ARGUMENT and error() says why.
  bool valid() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  MelFrontendConfig config_;
  int32_t n_bins_ = 0;
  std::vector<double> window_;     // n_fft values
  std::vector<float> filterbank_;  // num_mels x n_bins
  std::string error_;
};

// Slaney-scale, Slaney-normalised filterbank, row-major [num_mels][n_fft/2 + 1].
std::vector<float> slaney_mel_filterbank(int num_mels, int n_fft, int sample_rate, double f_min,
                                         double f_max);

}  // namespace transcribe

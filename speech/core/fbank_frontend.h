// Kaldi-style log mel filterbank energies with low-frame-rate stacking and CMVN, for the
// SAN-M families.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace transcribe {

struct FbankFrontendConfig {
  int32_t num_mels = 80;
  int32_t sample_rate = 16000;
  int32_t frame_length = 400;
  int32_t frame_shift = 160;
  int32_t lfr_m = 7;
  int32_t lfr_n = 6;
  int32_t feature_dim = 560;
  bool upscale_samples = true;
  bool apply_cmvn = false;
  std::vector<float> cmvn_shift;
  std::vector<float> cmvn_scale;
};

class FbankFrontend {
 public:
  explicit FbankFrontend(FbankFrontendConfig config);

  const FbankFrontendConfig& config() const { return config_; }
  int n_fft() const { return n_fft_; }
  const std::vector<float>& filterbank() const { return filterbank_; }
  const std::vector<float>& window() const { return window_; }
  // False when the config would write outside the output; compute then yields no rows.
  bool valid() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  FbankFrontendConfig config_;
  int32_t n_fft_ = 1;
  std::vector<float> filterbank_;  // num_mels x (n_fft/2 + 1)
  std::vector<float> window_;      // frame_length
  std::string error_;
};

std::unique_ptr<FbankFrontend> fbank_frontend_make_unique(FbankFrontendConfig&& config);

// Number of stacked rows T_lfr; out holds T_lfr x feature_dim floats (time-major). 0 rows
// and an empty output for null or too few samples.
int fbank_frontend_compute(const FbankFrontend& frontend, const float* samples, size_t n_samples,
                           std::vector<float>& out);

}  // namespace transcribe

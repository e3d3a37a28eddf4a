#pragma once
// The spectral feature settings of an engine, fixed when the engine loads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace parlen::onnx {

enum class WindowKind { Hann, Hamming };

struct FeatureConfig {
  uint32_t sample_rate = 16000;
  size_t n_mels = 80;
  size_t window_length = 400;
  size_t hop_length = 160;  // at least 1
  float f_min = 0;
  std::optional<float> f_max;  // absent: half the sample rate
  WindowKind window = WindowKind::Hann;
  // Present selects the filter-bank pipeline (Kaldi style), absent the plain log-mel one.
  std::optional<float> preemphasis;
  bool snip_edges = true;         // filter-bank pipeline only
  bool normalize_samples = true;  // filter-bank pipeline only: false scales samples by 32768
};

// Rows of `cols` values, row-major and contiguous.
struct FeatureMatrix {
  size_t rows = 0;
  size_t cols = 0;
  std::vector<float> values;

  float* row(size_t r) { return values.data() + r * cols; }
  const float* row(size_t r) const { return values.data() + r * cols; }
};

// The SenseVoice (and FunASR Nano) filter-bank settings; the sample scaling comes from the model.
FeatureConfig sense_voice_feature_config(bool normalize_samples);
// The GigaAM log-mel settings.
FeatureConfig gigaam_feature_config();

}  // namespace parlen::onnx

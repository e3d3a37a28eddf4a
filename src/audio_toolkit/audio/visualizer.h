#pragma once
// Sixteen level bars between 0 and 1 for the recording overlay, from the device-rate
// samples of a recording: one windowed transform per N collected samples, bands spaced
// quadratically between 400 Hz and 4 kHz.

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include <fftw3.h>

namespace parlen::audio {

inline constexpr size_t kLevelCount = 16;
using Levels = std::array<float, kLevelCount>;
using LevelCallback = std::function<void(const std::vector<float>&)>;

class AudioVisualizer {
 public:
  explicit AudioVisualizer(uint32_t rate);
  ~AudioVisualizer();
  AudioVisualizer(AudioVisualizer&& other) noexcept;
  AudioVisualizer& operator=(AudioVisualizer&&) = delete;
  AudioVisualizer(const AudioVisualizer&) = delete;

  // Collects samples; when N are there, computes the levels and hands them to the callback.
  void feed(std::span<const float> samples, const LevelCallback* callback);
  void clear() { buffer_.clear(); }

  size_t transform_length() const { return n_; }
  const std::vector<std::pair<size_t, size_t>>& bands() const { return bands_; }

 private:
  size_t n_;
  std::vector<float> window_;
  std::vector<std::pair<size_t, size_t>> bands_;
  fftwf_complex* spectrum_ = nullptr;
  std::vector<float> buffer_;
  fftwf_plan plan_ = nullptr;
  std::vector<float> levels_;
};

// N for a sample rate: the one of 256, 512, 1024, 2048 nearest to rate / 30 (ties: smaller).
size_t visualizer_transform_length(uint32_t rate);

}  // namespace parlen::audio

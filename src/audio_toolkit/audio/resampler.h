#pragma once
// Device-rate mono samples to 16 kHz frames of a fixed length F: the unit of the
// voice-activity detector and of the recording. The converter's output is not trimmed at
// the front; finish() flushes the converter's delay at the end so the whole input comes out.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "src/audio_toolkit/audio/fft_converter.h"

namespace parlen::audio {

inline constexpr uint32_t kTargetRate = 16000;
inline constexpr size_t kConverterChunk = 1024;

// F = the integer nearest to d × 16000; an error ("frame duration too short") when that is 0.
Result<size_t> frame_length_for(double frame_duration_seconds);

class FrameResampler {
 public:
  using FrameSink = std::function<void(std::span<const float>)>;

  // No converter when the input rate is the output rate; "Failed to create resampler" when
  // one is needed and cannot be made.
  static Result<FrameResampler> create(uint32_t input_rate, uint32_t output_rate, size_t chunk,
                                       double frame_duration_seconds);

  void push(std::span<const float> samples, const FrameSink& on_frame);
  void finish(const FrameSink& on_frame);
  void reset();

  size_t frame_length() const { return frame_length_; }
  bool has_converter() const { return converter_ != nullptr; }
  uint64_t input_count() const { return input_count_; }
  uint64_t output_count() const { return output_count_; }

 private:
  FrameResampler(uint32_t input_rate, uint32_t output_rate, size_t chunk, size_t frame_length,
                 std::unique_ptr<FftConverter> converter);
  void emit(std::span<const float> samples, const FrameSink& on_frame);

  std::vector<float> input_;  // device-rate samples waiting for a whole chunk
  std::vector<float> frame_;  // 16 kHz samples of the frame being filled
  std::unique_ptr<FftConverter> converter_;
  size_t chunk_;
  size_t frame_length_;
  uint32_t input_rate_;
  uint32_t output_rate_;
  uint64_t input_count_ = 0;
  uint64_t output_count_ = 0;
  std::vector<float> converted_;  // scratch for one conversion's output
};

}  // namespace parlen::audio

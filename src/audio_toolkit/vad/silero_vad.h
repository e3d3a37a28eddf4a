#pragma once
// The Silero VAD model (version 4) through ONNX Runtime: 480-sample frames, recurrent
// state h and c carried from frame to frame, speech above a probability of 0.3.

#include <array>
#include <filesystem>

#include "engines/onnx_runtime/session.h"
#include "src/audio_toolkit/vad/vad.h"

namespace parlen::vad {

class SileroVad : public VoiceActivityDetector {
 public:
  static constexpr size_t kFrameSize = 480;
  static constexpr float kThreshold = 0.3f;

  // "Failed to create VAD: {}" with the runtime's error.
  static Result<std::unique_ptr<SileroVad>> create(const std::filesystem::path& model_path);

  Result<VadFrame> push_frame(std::span<const float> samples) override;
  size_t frame_size() const override { return kFrameSize; }
  void reset() override;

  // The speech probability of one frame, updating the state (for tests and tools).
  Result<float> probability(std::span<const float> samples);

 private:
  explicit SileroVad(onnx::OnnxSession session) : session_(std::move(session)) {}

  onnx::OnnxSession session_;
  std::array<float, 2 * 1 * 64> h_{};
  std::array<float, 2 * 1 * 64> c_{};
  std::array<int64_t, 1> sr_{kVadSampleRate};
  std::array<float, kFrameSize> input_{};
};

}  // namespace parlen::vad

#pragma once
// The Silero VAD model (version 4) through ONNX Runtime: 480-sample frames, recurrent
// state h and c carried from frame to frame, speech above a probability of 0.3.

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "engines/onnx_runtime/session.h"
#include "src/audio_toolkit/vad/vad.h"

namespace parlen::vad {

class SileroVad : public VoiceActivityDetector {
 public:
  static constexpr size_t kFrameSize = 480;
  static constexpr float kThreshold = 0.3f;

  // The detector's session: one 480-sample frame is a few thousand operations, so the graph
  // runs on the calling thread (one intra-op thread, sequential nodes, no pool) and no thread
  // waits spinning between frames; a pool of one thread per core spun about 33 times a second
  // on every core and cost several cores while the user spoke.
  static onnx::SessionOptions session_options();

  // "Failed to create VAD: {}" with the runtime's error.
  static Result<std::unique_ptr<SileroVad>> create(const std::filesystem::path& model_path,
                                                   const onnx::SessionOptions& options = session_options());

  // The input tensors point into the object's own buffers: it stays where it was made.
  SileroVad(const SileroVad&) = delete;
  SileroVad& operator=(const SileroVad&) = delete;

  Result<VadFrame> push_frame(std::span<const float> samples) override;
  size_t frame_size() const override { return kFrameSize; }
  void reset() override;

  // The speech probability of one frame, updating the state (for tests and tools).
  Result<float> probability(std::span<const float> samples);

 private:
  explicit SileroVad(onnx::OnnxSession session) : session_(std::move(session)) {}
  // The input tensors over the buffers below, made once: a frame only rewrites the buffers.
  std::optional<std::string> bind_inputs();

  onnx::OnnxSession session_;
  std::array<float, 2 * 1 * 64> h_{};
  std::array<float, 2 * 1 * 64> c_{};
  std::array<int64_t, 1> sr_{kVadSampleRate};
  std::array<float, kFrameSize> input_{};
  onnx::ValuePtr input_value_, sr_value_, h_value_, c_value_;
  std::array<onnx::ValuePtr, 3> outputs_;
};

}  // namespace parlen::vad

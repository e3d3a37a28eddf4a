#pragma once
// A lightweight detector that needs no model: frame energy against an adaptive noise
// floor, tempered by the zero-crossing rate (broadband noise crosses zero far more often
// than voiced speech), smoothed over frames. 256-sample frames, speech from 0.5.

#include <array>

#include "src/audio_toolkit/vad/vad.h"

namespace parlen::vad {

class BuiltinVad : public VoiceActivityDetector {
 public:
  static constexpr size_t kFrameSize = 256;
  static constexpr float kThreshold = 0.5f;

  Result<VadFrame> push_frame(std::span<const float> samples) override;
  size_t frame_size() const override { return kFrameSize; }
  void reset() override { state_ = {}; }

  // The speech probability of one clean frame, updating the state.
  float classify(std::span<const float> samples);

 private:
  struct State {
    bool started = false;
    float noise_floor_db = 0.0f;
    float smoothed = 0.0f;
  };
  State state_;
  std::array<float, kFrameSize> scratch_{};
};

}  // namespace parlen::vad

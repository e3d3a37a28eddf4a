#pragma once
// Turns per-frame decisions into speech segments: a run of voiced frames (the onset)
// starts speech and brings the frames before it along as a lead-in; speech ends after a
// run of unvoiced frames longer than the hangover.

#include <deque>
#include <memory>
#include <vector>

#include "src/audio_toolkit/vad/vad.h"

namespace parlen::vad {

class SmoothedVad : public VoiceActivityDetector {
 public:
  SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, size_t prefill_ms, size_t hangover_ms,
              size_t onset_ms);

  Result<VadFrame> push_frame(std::span<const float> samples) override;
  size_t frame_size() const override { return inner_->frame_size(); }
  void set_hangover_frames(size_t n) override { hangover_frames_ = n; }
  std::optional<VadSnapshot> snapshot() const override;
  void reset() override;

  size_t prefill_frames() const { return prefill_frames_; }
  size_t hangover_frames() const { return hangover_frames_; }
  size_t onset_frames() const { return onset_frames_; }

 private:
  struct BufferedFrame {
    std::vector<float> samples;
    bool emitted = false;
    bool voiced = false;
  };

  std::deque<BufferedFrame> frames_;
  std::vector<float> output_;
  std::unique_ptr<VoiceActivityDetector> inner_;
  size_t prefill_frames_, hangover_frames_, onset_frames_;
  size_t hangover_counter_ = 0;
  size_t onset_counter_ = 0;
  bool in_speech_ = false;
};

}  // namespace parlen::vad

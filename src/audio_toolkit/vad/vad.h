#pragma once
// The voice-activity detector interface: frames of 16 kHz mono float samples in, a keep
// or drop decision out. Detectors are not thread-safe; their owner serialises every call.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace parlen::vad {

inline constexpr uint32_t kVadSampleRate = 16000;

// One step's outcome: speech with the samples to keep (valid until the detector's next
// call), or noise.
struct VadFrame {
  bool speech = false;
  std::span<const float> samples;

  static VadFrame Speech(std::span<const float> s) { return {true, s}; }
  static VadFrame Noise() { return {false, {}}; }
};

struct VadSnapshot {
  size_t withheld_frames = 0;
  size_t withheld_voiced = 0;
  size_t onset_counter = 0;
  size_t hangover_counter = 0;
  bool in_speech = false;
};

class VoiceActivityDetector {
 public:
  virtual ~VoiceActivityDetector() = default;
  virtual Result<VadFrame> push_frame(std::span<const float> samples) = 0;
  virtual size_t frame_size() const = 0;
  virtual Result<bool> is_voice(std::span<const float> samples) {
    auto frame = push_frame(samples);
    if (!frame.ok()) return std::move(frame).take_error();
    return frame->speech;
  }
  virtual void set_hangover_frames(size_t) {}
  virtual std::optional<VadSnapshot> snapshot() const { return std::nullopt; }
  virtual void reset() = 0;
};

// ceil(ms × 16000 / (frame_size × 1000)).
size_t ms_to_frames(size_t ms, size_t frame_size);

enum class VadBackend { Silero, Builtin };
// "Silero" / "Builtin".
const char* vad_backend_display(VadBackend backend);

}  // namespace parlen::vad

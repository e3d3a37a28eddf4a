#pragma once
// The one place a recorder is put together: the detector chosen in the settings wrapped
// in the smoothing gate, the hangovers, the level callback (the overlay's mic-level
// event) and the samples callback (the live preview).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "platform/audio/audio_host.h"
#include "src/app/app_handle.h"
#include "src/audio_toolkit/audio/recorder.h"
#include "src/audio_toolkit/vad/vad.h"
#include "src/managers/audio/live_preview_slot.h"

namespace parlen {

inline constexpr std::string_view kSileroModelResource = "resources/models/silero_vad_v4.onnx";

Result<std::unique_ptr<audio::AudioRecorder>> create_audio_recorder(
    vad::VadBackend backend, AppHandle& app, std::optional<uint16_t> selected_channel,
    std::shared_ptr<StreamSenderSlot> slot, std::shared_ptr<platform::audio::AudioHost> host);

// Lets a level update through when more than 90 ms have passed since the last one it let
// through. Times are wall-clock milliseconds; one that goes backwards counts as no time passed.
// Every update the overlay takes makes WebKit draw a frame in software: at one per 32 ms (about
// 22 a second, the meter's pace) the bars alone cost parlen and its web process several per cent
// of a core; about 11 a second still follow speech.
class MicLevelThrottle {
 public:
  static constexpr int64_t kIntervalMs = 90;
  bool admit(int64_t now_ms);

 private:
  std::atomic<int64_t> last_ms_{0};
};

// Sends the level bars to the overlay, at most once per 90 ms (wall clock).
void emit_mic_level(AppHandle& app, const std::vector<float>& levels);

}  // namespace parlen

/*
 * Builds a ready recorder from the chosen detector, the timing constants and two callbacks, and
 * paces the level events one of those callbacks sends. Building goes in one direction: classifier,
 * smoothing gate, parts, recorder; a failed model lookup or load returns an error before any
 * recorder exists. Later the recorder calls back here, with levels going through the shared
 * throttle to the overlay and samples going to the preview slot.
 */
#include "src/managers/audio/recorder_assembly.h"

#include <atomic>
#include <chrono>

#include "src/audio_toolkit/vad/builtin_vad.h"
#include "src/audio_toolkit/vad/silero_vad.h"
#include "src/audio_toolkit/vad/smoothed_vad.h"
#include "src/overlay/overlay.h"
#include "src/utils/log.h"

namespace parlen {

namespace {
constexpr const char* kTarget = "parlen_app_lib::managers::audio";
constexpr size_t kPrefillMs = 450, kHangoverMs = 450, kOnsetMs = 60, kLongHangoverMs = 1650;

// Only the recorder's worker emits.
MicLevelThrottle g_mic_level_throttle;
}  // namespace

// The load and the store are separate steps, which is enough while a single thread calls this.
// With 1000 let through last, 1090 is refused (exactly 90 has passed) and 1091 passes. A refusal
// leaves last_ms_ alone, so steady calls cannot push the next update back for ever.
bool MicLevelThrottle::admit(int64_t now_ms) {
  now_ms = std::max<int64_t>(0, now_ms);
  const int64_t elapsed = std::max<int64_t>(0, now_ms - last_ms_.load());
  if (elapsed <= kIntervalMs) return false;
  last_ms_.store(now_ms);
  return true;
}

void emit_mic_level(AppHandle& app, const std::vector<float>& levels) {
  // The overlay's own switch: start-up and the style command set it; "none" sends nothing.
  if (!OVERLAY_EVENTS_ENABLED.load()) return;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (!g_mic_level_throttle.admit(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count()))
    return;
  (void)app.emit_to(kRecordingOverlayLabel, "mic-level", nlohmann::json(levels));
}

Result<std::unique_ptr<audio::AudioRecorder>> create_audio_recorder(
    vad::VadBackend backend, AppHandle& app, std::optional<uint16_t> selected_channel,
    std::shared_ptr<StreamSenderSlot> slot, std::shared_ptr<platform::audio::AudioHost> host) {
  std::unique_ptr<vad::VoiceActivityDetector> classifier;
  if (backend == vad::VadBackend::Silero) {
    const auto path = app.resolve_resource(kSileroModelResource);
    if (path.empty()) return make_error("Failed to resolve VAD path: no resource folder");
    auto silero = vad::SileroVad::create(path);
    if (!silero.ok()) return make_error("Failed to create SileroVad: " + silero.error());
    classifier = std::move(*silero);
  } else {
    classifier = std::make_unique<vad::BuiltinVad>();
  }
  // Read before the classifier is moved into the gate below, which leaves this pointer null.
  const size_t frame = classifier->frame_size();
  auto detector = std::make_shared<audio::SharedDetector>();
  detector->detector =
      std::make_unique<vad::SmoothedVad>(std::move(classifier), kPrefillMs, kHangoverMs, kOnsetMs);
  LOG_INFO(kTarget, "Initialized {} VAD backend ({} samples/frame)", vad::vad_backend_display(backend),
           frame);

  audio::RecorderParts parts;
  parts.host = std::move(host);
  if (selected_channel) parts.selected_channel = *selected_channel;
  parts.detector = std::move(detector);
  parts.detector_frame_size = frame;
  parts.normal_hangover = vad::ms_to_frames(kHangoverMs, frame);
  parts.long_hangover = vad::ms_to_frames(kLongHangoverMs, frame);
  // The callback keeps a bare pointer, so the app handle must outlive the recorder.
  AppHandle* app_ptr = &app;
  parts.level_callback = std::make_shared<audio::LevelCallback>(
      [app_ptr](const std::vector<float>& levels) { emit_mic_level(*app_ptr, levels); });
  // The slot is captured by shared pointer and so lives as long as this callback; a null slot
  // simply drops the samples.
  parts.samples_callback = std::make_shared<audio::SamplesCallback>([slot](std::span<const float> samples) {
    if (slot) slot->push(samples);
  });
  return std::make_unique<audio::AudioRecorder>(std::move(parts));
}

}  // namespace parlen

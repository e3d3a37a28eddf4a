// The start of a dictation: model kickoff, tray, stream plan, overlay, the recording itself,
// then the readiness thread (start sound, mute) and the cancel binding.

#include <algorithm>
#include <thread>

#include "src/actions/transcribe_action.h"
#include "src/app/failure_notice.h"
#include "src/audio_feedback/audio_feedback.h"
#include "src/audio_toolkit/audio/recorder.h"
#include "src/managers/audio/audio_recording_manager.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/transcription/transcription_manager.h"
#include "src/overlay/overlay.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/cancel_shortcut.h"
#include "src/tray/tray.h"
#include "src/utils/duration_text.h"
#include "src/utils/log.h"

namespace parlen {

namespace {

constexpr const char* kTarget = "parlen_app_lib::actions";
constexpr const char* kAudioTarget = "parlen_app_lib::managers::audio";

using Clock = std::chrono::steady_clock;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// What the readiness thread needs after start() has returned. The recorder is held by shared
// ownership, but the app is a plain pointer and must outlive the thread. The generation identifies
// the recording that this job belongs to.
struct ReadinessJob {
  audio::FirstSamplesReceiver first_samples;
  AppHandle* app;
  std::shared_ptr<AudioRecordingManager> audio;
  uint64_t generation;
};

// Start sound and mute wait for the first samples, so they never precede a working
// microphone; each step is skipped once the recording has been stopped or cancelled.
void wait_for_microphone_ready(ReadinessJob job) {
  if (!job.first_samples.recv()) {
    LOG_DEBUG(kTarget, "Microphone readiness wait ended without receiving samples");
    return;
  }
  // Compares afresh at each call instead of keeping one answer, because the recording can end
  // while settings are loaded or the sound is looked up.
  auto current = [&job] { return job.audio->recording_generation() == job.generation; };
  if (!current()) {
    LOG_DEBUG(kTarget, "Microphone became ready for an inactive recording");
    return;
  }
  LOG_DEBUG(kTarget, "Microphone is receiving samples; recording is ready");
  AppHandle& app = *job.app;
  // The task captures the app and not the job, which is gone once this function returns.
  if (OVERLAY_EVENTS_ENABLED.load()) app.run_on_main_thread([&app] { emit_recording_ready(app); });
  if (current()) {
    const AppSettings settings = load_stored_settings(app);
    if (settings.audio_feedback) {
      if (auto path = resolve_sound_path(app, settings.sound_theme, false)) play_sound_file(app, *path);
    }
  }
  // Comes after the call that plays the start sound, since muting first would put the mute ahead
  // of it. The settings are loaded again, so a change made meanwhile counts.
  if (current() && load_stored_settings(app).mute_while_recording) job.audio->apply_mute();
}

}  // namespace

// The state is copied into a string because the queued task may run after the caller's view has
// expired.
void update_recording_overlay(AppHandle& app, std::string_view state) {
  if (load_stored_settings(app).overlay_style == OverlayStyle::None) return;
  app.run_on_main_thread([&app, word = std::string(state)] { show_recording_overlay(app, word); });
}

void emit_stream_phase(AppHandle& app, StreamWorkKind kind) {
  EventPayload payload;
  payload["phase"] = "working";
  // Any kind other than Transcribing is reported as polishing.
  payload["kind"] = kind == StreamWorkKind::Transcribing ? "transcribing" : "polishing";
  (void)app.emit("stream-phase-event", payload);
}

// Maps an error text to a fixed word for the failure event and notice. The permission test sees
// the original text, while the others search a lower-case copy, so "No Input Device Found" still
// gives no_input_device.
std::string_view classify_recording_error(std::string_view error) {
  if (audio::is_permission_denied_error(error)) return "microphone_permission_denied";
  const std::string text = lower(error);
  // Checked first: with no sound server there is no device list to find a microphone in.
  if (text.find("no sound server") != std::string::npos) return "no_sound_server";
  if (text.find("no input device found") != std::string::npos) return "no_input_device";
  // Both phrases are required: a failed config fetch that does not mention coreaudio falls through
  // to unknown.
  if (text.find("failed to fetch preferred config") != std::string::npos &&
      text.find("coreaudio") != std::string::npos)
    return "no_input_device";
  return "unknown";
}

// Prepares everything around the recording before asking for the microphone, so a refusal has to
// undo the stream, the overlay and the tray. The slow work, waiting for samples, is left to a
// detached thread.
void TranscribeAction::start(AppHandle& app, const std::string& binding_id, const std::string&) {
  const auto started = Clock::now();
  LOG_DEBUG(kTarget, "TranscribeAction::start called for binding: {}", binding_id);

  // Tested before any state changes, so returning here leaves nothing to undo.
  if (load_stored_settings(app).selected_model.empty()) {
    LOG_DEBUG(kTarget, "Transcription blocked: no model selected");
    (void)app.emit("no-model-selected", nullptr);
    return;
  }
  auto transcription = app.try_state<TranscriptionManager>();
  auto audio = app.try_state<AudioRecordingManager>();
  if (!transcription || !audio) return;

  const auto kickoff_start = Clock::now();
  transcription->initiate_model_load();
  // Capturing the shared pointer keeps the recording manager alive until the detached task ends. A
  // failed pre-load is only logged, and the start goes on.
  app.spawn_detached([audio] {
    if (Status loaded = audio->preload_vad(); !loaded.ok())
      LOG_DEBUG(kTarget, "VAD pre-load failed: {}", loaded.error());
  });

  const auto tray_start = Clock::now();
  set_tray_state(app, TrayIconState::Recording);

  const auto plan_start = Clock::now();
  const AppSettings settings = load_stored_settings(app);
  const bool always_on = settings.always_on_microphone;
  std::string overlay_word = "recording";
  // The mode is 0 with voice detection off, 1 with it on, and 2 with it on and a streaming model.
  uint8_t capture_mode = settings.vad_enabled ? 1 : 0;
  std::optional<ModelInfo> model;
  if (auto models = app.try_state<ModelManager>()) model = models->get_model_info(settings.selected_model);
  // Without a model manager or a known model the dictation simply runs without a stream.
  if (model && model->supports_streaming) {
    transcription->start_stream();
    overlay_word = "streaming";
    capture_mode = settings.vad_enabled ? 2 : 0;
  }

  const auto overlay_start = Clock::now();
  // Only the live style tells streaming apart; the minimal one shows "recording" even when a
  // stream was started.
  switch (settings.overlay_style) {
    case OverlayStyle::None:
      break;
    case OverlayStyle::Minimal:
      update_recording_overlay(app, "recording");
      break;
    case OverlayStyle::Live:
      update_recording_overlay(app, overlay_word);
      break;
  }
  const auto overlay_end = Clock::now();
  // Each time stamp ends one step and begins the next, so the four durations cover the whole
  // stretch without gaps.
  LOG_DEBUG(kTarget,
            "start-path pre-recording steps: model_kickoff={} tray={} settings+stream_plan={} overlay={}",
            debug_duration(tray_start - kickoff_start), debug_duration(plan_start - tray_start),
            debug_duration(overlay_start - plan_start), debug_duration(overlay_end - overlay_start));
  LOG_DEBUG(kTarget, "Microphone mode - always_on: {}", always_on);

  const auto request_start = Clock::now();
  auto recording = audio->try_start_recording(binding_id, capture_mode);
  if (!recording.ok()) {
    const std::string error = recording.error();
    LOG_DEBUG(kTarget, "Failed to start recording: {}", error);
    // Called whether or not a stream was started above, so this path does not need to remember
    // which plan was chosen.
    transcription->cancel_stream();
    // The overlay's show is still queued on the main thread when the microphone refuses at
    // once; a hide from here would come first and the panel would stay up. Queued behind it,
    // the hide comes after.
    if (!app.run_on_main_thread([&app] { hide_recording_overlay(app); })) hide_recording_overlay(app);
    // Takes back the Recording state set before the attempt; without this the tray would go on
    // showing a recording that never began.
    set_tray_state(app, TrayIconState::Idle);
    const std::string error_type(classify_recording_error(error));
    EventPayload payload;
    payload["error_type"] = error_type;
    payload["detail"] = error;
    (void)app.emit("recording-error", payload);
    report_failure(app, {FailureNotice::Kind::Recording, error_type, error, ""});
    return;
  }

  LOG_DEBUG(kTarget, "Recording request accepted in {}; waiting for first microphone samples",
            debug_duration(Clock::now() - request_start));
  // std::function needs a copyable callable; the job itself is move-only.
  auto job = std::make_shared<ReadinessJob>(ReadinessJob{std::move(recording.value().first_samples), &app,
                                                         audio, recording.value().recording_generation});
  // Moving out of the shared job empties it, so this callable can do its work only once.
  app.spawn_detached([job] { wait_for_microphone_ready(std::move(*job)); });
  // Reached only once the recording was accepted, so a refused start never hands over the cancel
  // shortcut.
  hand_over_cancel_shortcut_on_start(app);
  LOG_DEBUG(kTarget, "TranscribeAction::start completed in {}", debug_duration(Clock::now() - started));
}

}  // namespace parlen

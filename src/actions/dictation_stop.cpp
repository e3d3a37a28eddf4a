// The stop of a dictation's recording phase: the cancel binding goes, tray and overlay turn to
// transcribing, the mute is lifted, the stop sound plays, and the transcription task takes
// over. Returns without waiting for the task.

#include <thread>

#include "src/actions/transcribe_action.h"
#include "src/actions/transcription_task.h"
#include "src/audio_feedback/audio_feedback.h"
#include "src/managers/audio/audio_recording_manager.h"
#include "src/managers/history/history_manager.h"
#include "src/managers/transcription/transcription_manager.h"
#include "src/settings/settings_store.h"
#include "src/tray/tray.h"
#include "src/utils/duration_text.h"
#include "src/utils/log.h"

namespace parlen {

namespace {
constexpr const char* kTarget = "parlen_app_lib::actions";
}  // namespace

void TranscribeAction::stop(AppHandle& app, const std::string& binding_id, const std::string&) {
  auto audio = app.try_state<AudioRecordingManager>();
  if (audio) {
    // The readiness thread of this recording must no longer play the start sound or mute.
    audio->next_recording_generation();
    audio->unregister_cancel_shortcut();
  }
  const auto started = std::chrono::steady_clock::now();
  LOG_DEBUG(kTarget, "TranscribeAction::stop called for binding: {}", binding_id);

  auto transcription = app.try_state<TranscriptionManager>();
  auto history = app.try_state<history::HistoryManager>();
  set_tray_state(app, TrayIconState::Transcribing);

  AppSettings settings = load_stored_settings(app);
  const bool live =
      settings.overlay_style == OverlayStyle::Live && transcription && transcription->stream_active();
  if (live) {
    emit_stream_phase(app, StreamWorkKind::Transcribing);
  } else {
    update_recording_overlay(app, "transcribing");
  }

  if (audio) audio->remove_mute();

  settings = load_stored_settings(app);
  if (settings.audio_feedback) {
    if (auto path = resolve_sound_path(app, settings.sound_theme, true))
      app.spawn_detached([&app, sound = *path] { play_sound_file(app, sound); });
  }

  TranscriptionTaskInput input;
  input.app = &app;
  input.binding_id = binding_id;
  input.post_process = post_process_;
  input.live = live;
  input.transcription = std::move(transcription);
  input.audio = audio;
  input.history = std::move(history);
  input.operation_generation = audio ? audio->cancel_generation() : 0;
  spawn_transcription_task(std::move(input));
  LOG_DEBUG(kTarget, "TranscribeAction::stop completed in {}",
            debug_duration(std::chrono::steady_clock::now() - started));
}

}  // namespace parlen

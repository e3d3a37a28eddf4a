#include "src/actions/transcription_task.h"

#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "src/actions/pending_recording.h"
#include "src/actions/post_process.h"
#include "src/actions/transcribe_action.h"
#include "src/app/failure_notice.h"
#include "src/audio_toolkit/text/clean_with_settings.h"
#include "src/clipboard/paste.h"
#include "src/managers/audio/audio_recording_manager.h"
#include "src/managers/history/history_manager.h"
#include "src/managers/transcription/transcription_manager.h"
#include "src/overlay/overlay.h"
#include "src/settings/settings_store.h"
#include "src/transcription_coordinator/transcription_coordinator.h"
#include "src/tray/tray.h"
#include "src/utils/duration_text.h"
#include "src/utils/exception_text.h"
#include "src/utils/log.h"

namespace parlen {

namespace {

constexpr const char* kTarget = "parlen_app_lib::actions";
using Clock = std::chrono::steady_clock;

// Released once on every way out of the task: immediate unload, then processing finished.
class TranscriptionSessionGuard {
 public:
  TranscriptionSessionGuard(AppHandle& app, std::shared_ptr<TranscriptionManager> transcription)
      : app_(app), transcription_(std::move(transcription)) {}
  ~TranscriptionSessionGuard() {
    if (transcription_) transcription_->maybe_unload_immediately("transcription session");
    if (auto coordinator = app_.try_state<TranscriptionCoordinator>())
      coordinator->send_processing_finished();
  }
  TranscriptionSessionGuard(const TranscriptionSessionGuard&) = delete;
  TranscriptionSessionGuard& operator=(const TranscriptionSessionGuard&) = delete;

 private:
  AppHandle& app_;
  std::shared_ptr<TranscriptionManager> transcription_;
};

struct PasteRequest {
  AppHandle* app;
  std::string text;
  Clock::time_point dispatched_at;
  std::shared_ptr<AudioRecordingManager> audio;
  uint64_t operation_generation;
  // The recording generation right after this dictation's stop; a later recording raises it.
  uint64_t dictation_generation;
};

void run_paste_on_main_thread(const PasteRequest& request) {
  AppHandle& app = *request.app;
  if (request.audio->cancel_generation() != request.operation_generation) {
    LOG_DEBUG(kTarget, "Transcription operation cancelled before paste");
  } else if (Status pasted = paste_transcript(request.text, app); !pasted.ok()) {
    LOG_ERROR(kTarget, "Failed to paste transcription: {}", pasted.error());
    (void)app.emit("paste-error", nullptr);
    report_failure(app, {FailureNotice::Kind::Paste, "", pasted.error(), ""});
  } else {
    // Nothing tells whether the target took the keys: the text was sent, not seen arriving.
    LOG_DEBUG(kTarget, "Text sent in {}", debug_duration(Clock::now() - request.dispatched_at));
  }
  // The coordinator may have started the next dictation while this paste waited in the main
  // thread's queue; its overlay and tray are not this dictation's to reset.
  if (request.audio->recording_generation() != request.dictation_generation) return;
  hide_recording_overlay(app);
  set_tray_state(app, TrayIconState::Idle);
}

// The live preview's final text, cleaned; none when there is no live result (batch follows).
std::optional<Result<Transcript>> live_result(AppHandle& app, TranscriptionManager& transcription) {
  auto finished = transcription.finish_live_stream(kLiveFinalizeBound);
  if (!finished) return std::nullopt;
  if (!finished->ok()) return Result<Transcript>(make_error(finished->error()));
  LiveStreamResult& result = finished->value();
  const AppSettings settings = load_stored_settings(app);
  std::string text = text::clean_transcript_text(std::move(result.text), settings, false, result.evidence,
                                                 result.model_languages);
  transcription.maybe_unload_immediately("streaming transcription");
  const bool blank = text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
  if (blank) return std::nullopt;
  return Result<Transcript>(Transcript{std::move(text), std::nullopt});
}

void end_variant_a(AppHandle& app, TranscriptionManager* transcription) {
  if (transcription) transcription->cancel_stream();
  hide_recording_overlay(app);
  set_tray_state(app, TrayIconState::Idle);
}

void end_variant_b(AppHandle& app) {
  hide_recording_overlay(app);
  set_tray_state(app, TrayIconState::Idle);
}

int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void spawn_transcription_task(TranscriptionTaskInput input) {
  AppHandle* app = input.app;
  // A copyable holder: std::function cannot hold the move-only input itself.
  auto boxed = std::make_shared<TranscriptionTaskInput>(std::move(input));
  app->spawn_detached([boxed] {
    // The session guard inside reports processing finished while this unwinds, so the
    // coordinator never waits for a task that died.
    try {
      run_transcription_task(std::move(*boxed));
    } catch (...) {
      LOG_ERROR(kTarget, "Transcription task panicked: {}", exception_text(std::current_exception()));
    }
  });
}

void run_transcription_task(TranscriptionTaskInput input) {
  AppHandle& app = *input.app;
  TranscriptionSessionGuard guard(app, input.transcription);
  LOG_DEBUG(kTarget, "Starting async transcription task for binding: {}", input.binding_id);
  const auto stop_start = Clock::now();
  if (!input.audio || !input.transcription || !input.history) {
    end_variant_a(app, input.transcription.get());
    return;
  }
  AudioRecordingManager& audio = *input.audio;
  TranscriptionManager& transcription = *input.transcription;
  auto cancelled = [&audio, generation = input.operation_generation] {
    return audio.cancel_generation() != generation;
  };

  auto stopped = audio.stop_recording(input.binding_id, input.operation_generation);
  const uint64_t dictation_generation = audio.recording_generation();
  if (!stopped) {
    LOG_DEBUG(kTarget, "No samples retrieved from recording stop");
    return end_variant_a(app, &transcription);
  }
  std::vector<float> samples = std::move(*stopped);
  LOG_DEBUG(kTarget, "Recording stopped and samples retrieved in {}, sample count: {}",
            debug_duration(Clock::now() - stop_start), samples.size());
  if (cancelled()) {
    LOG_DEBUG(kTarget, "Transcription operation cancelled after recording stop");
    return end_variant_a(app, &transcription);
  }
  if (samples.empty()) {
    LOG_DEBUG(kTarget, "Recording produced no audio samples; skipping persistence");
    return end_variant_a(app, &transcription);
  }

  // Every way out below that stores no row takes the recording away with it.
  PendingRecording recording(input.history, unix_seconds(), samples);

  const auto transcription_start = Clock::now();
  Result<Transcript> result = Transcript{};
  if (auto live = live_result(app, transcription)) {
    result = std::move(*live);
  } else {
    result = transcription.transcribe(std::move(samples));
  }

  const bool wav_ok = recording.finish();
  if (cancelled()) {
    LOG_DEBUG(kTarget, "Transcription operation cancelled before output handling");
    return end_variant_b(app);
  }

  if (!result.ok()) {
    if (cancelled()) {
      LOG_DEBUG(kTarget, "Transcription operation cancelled after transcription error");
      return end_variant_b(app);
    }
    LOG_ERROR(kTarget, "Transcription failed: {}", result.error());
    (void)app.emit("transcription-error", result.error());
    report_failure(app, {FailureNotice::Kind::Transcription, "", result.error(), "",
                         transcription.last_failure_was_model_load()});
    if (wav_ok) {
      auto row = recording.store("", input.post_process, std::nullopt, std::nullopt);
      if (!row.ok()) LOG_ERROR(kTarget, "Failed to save failed history entry: {}", row.error());
    }
    return end_variant_b(app);
  }

  // A transcript cut at the engine's cap is still the user's words: it is kept and delivered,
  // and the user is told it may end early.
  if (result.value().cut_warning) (void)app.emit(kTranscriptionWarningEvent, *result.value().cut_warning);
  const std::string transcript = std::move(result.value().text);
  LOG_DEBUG(kTarget, "Transcription completed in {}: '{}'",
            debug_duration(Clock::now() - transcription_start), "[REDACTED]");
  if (input.post_process) {
    if (input.live) {
      emit_stream_phase(app, StreamWorkKind::Polishing);
    } else {
      update_recording_overlay(app, "processing");
    }
  }

  auto output = process_transcription_output(app, transcript, input.post_process, cancelled);
  if (!output) {
    LOG_DEBUG(kTarget, "Transcription operation cancelled during output handling");
    return end_variant_b(app);
  }
  if (cancelled()) {
    LOG_DEBUG(kTarget, "Transcription operation cancelled before paste");
    return end_variant_b(app);
  }
  if (wav_ok) {
    auto row = recording.store(transcript, input.post_process, output->post_processed_text,
                               output->post_process_prompt);
    if (!row.ok()) LOG_ERROR(kTarget, "Failed to save history entry: {}", row.error());
  }
  if (output->final_text.empty()) return end_variant_b(app);

  PasteRequest request{&app,        std::move(output->final_text), Clock::now(),
                       input.audio, input.operation_generation,    dictation_generation};
  if (!app.run_on_main_thread([request = std::move(request)] { run_paste_on_main_thread(request); })) {
    // The main loop has ended (the application is quitting): no main-thread step will reset them.
    LOG_ERROR(kTarget, "Failed to run paste on main thread: {}", "the main loop has ended");
    end_variant_b(app);
  }
}

}  // namespace parlen

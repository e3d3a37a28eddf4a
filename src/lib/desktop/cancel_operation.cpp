/*
 * Winds down a running dictation in a fixed order, the recorder first, then transcription, tray
 * and overlay, and the coordinator last, skipping any of the three managed objects that the handle
 * does not hold.
 */
#include "src/lib/desktop/cancel_operation.h"

#include "src/managers/audio/audio_recording_manager.h"
#include "src/managers/transcription/transcription_manager.h"
#include "src/overlay/overlay.h"
#include "src/transcription_coordinator/transcription_coordinator.h"
#include "src/tray/tray.h"
#include "src/utils/log.h"

namespace parlen {

namespace {
constexpr const char* kTarget = "parlen_app_lib::utils";
}  // namespace

void cancel_current_operation(AppHandle& app) {
  LOG_INFO(kTarget, "Initiating operation cancellation...");
  bool was_recording = false;
  if (auto audio = app.try_state<AudioRecordingManager>()) {
    audio->unregister_cancel_shortcut();
    // Read before cancel_recording, because the coordinator is told at the end whether a recording
    // was running when the cancel arrived.
    was_recording = audio->is_recording();
    audio->cancel_recording();
  }
  auto transcription = app.try_state<TranscriptionManager>();
  if (transcription) {
    transcription->cancel_stream();
    transcription->cancel_run();
  }
  set_tray_state(app, TrayIconState::Idle);
  hide_recording_overlay(app);
  // Asked for only after the stream and the run have been told to stop.
  if (transcription) transcription->maybe_unload_immediately("cancellation");
  if (auto coordinator = app.try_state<TranscriptionCoordinator>()) coordinator->send_cancel(was_recording);
  LOG_INFO(kTarget, "Operation cancellation completed - returned to idle state");
}

}  // namespace parlen

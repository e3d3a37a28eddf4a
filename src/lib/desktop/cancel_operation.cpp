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
constexpr const char* kCoordinatorTarget = "parlen_app_lib::transcription_coordinator";
}  // namespace

void cancel_current_operation(AppHandle& app) {
  LOG_INFO(kTarget, "Initiating operation cancellation...");
  bool was_recording = false;
  if (auto audio = app.try_state<AudioRecordingManager>()) {
    audio->unregister_cancel_shortcut();
    was_recording = audio->is_recording();
    audio->cancel_recording();
  }
  set_tray_state(app, TrayIconState::Idle);
  hide_recording_overlay(app);
  if (auto transcription = app.try_state<TranscriptionManager>())
    transcription->maybe_unload_immediately("cancellation");
  if (auto coordinator = app.try_state<TranscriptionCoordinator>()) {
    CoordinatorInput cancel;
    cancel.kind = CoordinatorInput::Kind::Cancel;
    cancel.recording_was_active = was_recording;
    if (!coordinator->send(std::move(cancel)))
      LOG_WARN(kCoordinatorTarget, "Transcription coordinator channel closed");
  }
  LOG_INFO(kTarget, "Operation cancellation completed - returned to idle state");
}

}  // namespace parlen

/*
 * Routes a key event by its binding id: dictation events are passed on with their timing settings,
 * while other events act on a looked-up action. The settings are loaded for each event, so a new
 * activation mode or hold threshold counts from the next event on. An event without a receiver is
 * logged and dropped.
 */
#include "src/shortcut/handler.h"

#include "src/managers/audio/audio_recording_manager.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/shortcut_dispatch.h"
#include "src/utils/log.h"

namespace parlen {
namespace {

constexpr std::string_view kTarget = "parlen_app_lib::shortcut::handler";

}  // namespace

std::chrono::nanoseconds hold_threshold_from_ms(uint64_t milliseconds) {
  // 1500 becomes 1 s plus 500 * 1'000'000 ns; the default 300 becomes 0 s plus 300'000'000 ns.
  return std::chrono::seconds(milliseconds / 1000) +
         std::chrono::nanoseconds((milliseconds % 1000) * 1'000'000);
}

void handle_shortcut_event(AppHandle& app, const std::string& binding_id, const std::string& hotkey,
                           bool pressed) {
  AppSettings settings = load_stored_settings(app);
  auto dispatch = app.try_state<ShortcutDispatch>();

  if (binding_id == "transcribe" || binding_id == "transcribe_with_post_process") {
    if (!dispatch || !dispatch->send_to_coordinator) {
      LOG_WARN(kTarget, "TranscriptionCoordinator is not initialized");
      return;
    }
    // Presses and releases are both forwarded, because what either means depends on the activation
    // mode sent along.
    dispatch->send_to_coordinator(CoordinatorInput{binding_id, hotkey, pressed, settings.shortcut_activation,
                                                   hold_threshold_from_ms(settings.hold_threshold_ms),
                                                   false});
    return;
  }

  // A missing dispatch and an unset action_for both give null, so an empty function is not called.
  // The lookup stands before the cancel branch because cancelling runs an action too.
  std::shared_ptr<ShortcutAction> action =
      dispatch && dispatch->action_for ? dispatch->action_for(binding_id) : nullptr;
  if (!action) {
    LOG_WARN(kTarget, "No action defined in ACTION_MAP for shortcut ID '{}'. Shortcut: '{}', Pressed: {}",
             binding_id, hotkey, pressed);
    return;
  }

  if (binding_id == "cancel") {
    // Only a press during a recording cancels; releasing the cancel keys does nothing.
    auto audio = app.try_state<AudioRecordingManager>();
    if (pressed && audio && audio->is_recording()) action->start(app, binding_id, hotkey);
    return;
  }
  if (pressed) {
    action->start(app, binding_id, hotkey);
  } else {
    action->stop(app, binding_id, hotkey);
  }
}

}  // namespace parlen

/*
 * Puts the shared shortcut state in place first, then starts the secure-input monitor and the
 * portal connection, which may use it at once.
 */
#include "src/shortcut/keyboard_setup.h"

#include "src/managers/audio/audio_recording_manager.h"
#include "src/secure_input/monitor.h"
#include "src/secure_input/secure_input_state.h"
#include "src/shortcut/cancel_shortcut.h"
#include "src/shortcut/held_shortcuts.h"
#include "src/shortcut/portal_bindings.h"

namespace parlen {

void setup_keyboard_integration(AppHandle& app) {
  if (!app.try_state<SecureInputState>()) app.manage(std::make_shared<SecureInputState>());
  if (!app.try_state<HeldShortcuts>()) app.manage(std::make_shared<HeldShortcuts>());
  start_secure_input_monitor(app);
  connect_portal_shortcuts(app);
  // Skipped when no AudioRecordingManager is managed yet, so that one has to come first; app must
  // outlive the callback.
  if (auto audio = app.try_state<AudioRecordingManager>())
    audio->set_unregister_cancel_shortcut([&app] { take_back_cancel_shortcut(app); });
}

}  // namespace parlen

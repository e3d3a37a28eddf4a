#pragma once
// The keyboard integration's part of the application setup, once the platform services
// are in the managed state (a keyhook raw-event source factory as platform::keys::KeyboardHook,
// the shell's GlobalShortcutService, the clipboard, the input backend, the secure-input
// probe; on Wayland the desktop portal's ShortcutPortal): the shared secure-input state and its
// monitor, the portal's presses routed to the shortcut handler, and the cancel binding's removal
// when a recording ends.

#include "src/app/app_handle.h"

namespace parlen {

void setup_keyboard_integration(AppHandle& app);

}  // namespace parlen

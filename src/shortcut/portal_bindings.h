#pragma once
// The shell-service back end where the desktop portal serves global shortcuts (a Wayland
// session). A portal may ask the user at every bind, so every binding id, cancel included, is
// bound once in the portal's session, at the first registration, with its stored combination
// as the preferred trigger; the desktop decides the trigger. After that, registering and
// unregistering a binding arm and disarm its id here and never bind again. A press of a
// disarmed id is dropped: cancel outside a recording, any binding while the recorder suspends
// them.

#include "base/result.h"
#include "platform/keys/shortcut_portal.h"
#include "src/app/app_handle.h"
#include "src/settings/settings_types.h"

namespace parlen {

// Routes the portal's presses and releases to the shortcut handler and follows its triggers;
// called once at setup when the application holds a ShortcutPortal.
void connect_portal_shortcuts(AppHandle& app);

Status arm_portal_binding(AppHandle& app, platform::keys::ShortcutPortal& portal,
                          const ShortcutBinding& binding);
Status disarm_portal_binding(AppHandle& app, const ShortcutBinding& binding);

}  // namespace parlen

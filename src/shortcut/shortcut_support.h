#pragma once
// What the session offers for system-wide shortcuts, as the General section shows it: the
// provider, whether the own keyboard hook can serve, the triggers the desktop portal assigned,
// and the command lines to bind in the desktop's own shortcut settings where nothing else
// starts a dictation.

#include "platform/keys/shortcut_portal.h"
#include "platform/session/desktop_session.h"
#include "src/app/app_handle.h"

namespace parlen {

// The session's provider; key grabs when the platform named none (X11, tests).
platform::keys::ShortcutProvider shortcut_provider(AppHandle& app);
bool own_hook_offered(AppHandle& app);

// The line that acts on the running instance as the binding does ("parlen --cancel").
std::string command_line_for(std::string_view binding_id);

// Where the user binds a command to keys on this desktop: "sway" (its configuration file; also
// when sway's socket is in the environment), "gnome" (its Settings), "kde", "wlroots" (another
// wlroots compositor's configuration) or "other".
std::string_view binding_desktop(const platform::session::DesktopSession& session, bool sway_socket);

// { provider: "key_grabs" | "portal" | "none", own_hook_available, triggers: { id: text },
//   commands: [{ id, command }], desktop: binding_desktop's word }
EventPayload shortcut_service_status(AppHandle& app);
// Sends "shortcut-service-changed" with a fresh status to every window.
void emit_shortcut_service_changed(AppHandle& app);

}  // namespace parlen

#pragma once
// The desktop portal's GlobalShortcuts interface (org.freedesktop.portal.GlobalShortcuts) over
// the session bus: CreateSession, then BindShortcuts with our ids, each answered through a
// Request object's Response signal; the session's Activated and Deactivated signals give each
// press and release, ShortcutsChanged the triggers the user set in the desktop since.
//
// Threads: the client runs a GLib main context on a thread of its own; every D-Bus reply and
// signal is handled there, and the callbacks are called there. bind() and triggers() may be
// called from any thread.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/keys/shortcut_portal.h"

namespace parlen::platform::keys {

// Connects to the session bus and asks the portal whether it offers GlobalShortcuts; the error
// names what is missing (the session bus, the portal, or the interface in this desktop's portal).
Result<std::shared_ptr<ShortcutPortal>> connect_shortcut_portal();

// The portal's form of a binding text of ours (the XDG shortcut form: CTRL, ALT, SHIFT and LOGO,
// then the key's keysym name): "ctrl+option+d" gives "CTRL+ALT+d".
Result<std::string> portal_trigger_text(std::string_view binding);

}  // namespace parlen::platform::keys

#pragma once
// Whether an XEmbed system tray runs on the X display (the owner of _NET_SYSTEM_TRAY_S<screen>).
// Kept apart because the X11 headers define names (Status) the rest of the tray code uses.

namespace parlen::platform::tray {

// Opens a connection of its own, so any thread may ask; false without an X display.
bool xembed_tray_owned();

}  // namespace parlen::platform::tray

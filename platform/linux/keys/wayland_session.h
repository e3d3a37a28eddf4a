#pragma once
// Whether the desktop session is a Wayland one. X key grabs and the X input the own hook
// watches reach only X11 windows there (through XWayland), so shortcuts go through the portal.

namespace parlen::platform::keys {

// WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland".
bool wayland_session();

}  // namespace parlen::platform::keys

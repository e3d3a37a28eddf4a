#pragma once
// Bringing a window forward when another process asks for it (a second start), through the
// desktop's own activation: _NET_ACTIVE_WINDOW with the X server's current time on X11, an
// xdg-activation token under Wayland. GTK 3 alone asks with the time of the user's last input
// to this process, which window managers take for a stale request, and under Wayland only
// through GNOME's private protocol, which other compositors do not offer.

#include <gtk/gtk.h>

namespace parlen::platform::shell {

// Shows the window and asks the desktop to activate it. Main thread.
void activate_window(GtkWindow* window);

}  // namespace parlen::platform::shell

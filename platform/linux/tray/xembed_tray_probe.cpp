/*
 * Asks the X server who owns the tray selection of the default screen, whose number ends the name:
 * screen 0 gives _NET_SYSTEM_TRAY_S0.
 */
#include "platform/linux/tray/xembed_tray_probe.h"

#include <X11/Xlib.h>

#include <string>

namespace parlen::platform::tray {

bool xembed_tray_owned() {
  Display* x = XOpenDisplay(nullptr);
  if (!x) return false;
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom selection = XInternAtom(x, name.c_str(), False);
  const bool owned = XGetSelectionOwner(x, selection) != None;
  XCloseDisplay(x);
  return owned;
}

}  // namespace parlen::platform::tray

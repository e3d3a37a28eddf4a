/*
 * Finds out whether another client holds the keyboard by grabbing it for a moment. Outcomes that
 * settle nothing return the previous answer, which starts as false.
 */
#include "platform/linux/secure_input/x11_grab_probe.h"

#include <X11/Xlib.h>

#include <algorithm>

namespace parlen::platform::secure_input {

X11GrabProbe::X11GrabProbe(std::string display_name) : display_name_(std::move(display_name)) {}

X11GrabProbe::~X11GrabProbe() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

bool X11GrabProbe::is_secure_input_enabled() {
  std::lock_guard lock(mutex_);
  // Opened on first use and kept until destruction; a failed open is tried again on the next call.
  if (!display_) display_ = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
  auto* display = static_cast<Display*>(display_);
  if (!display || OwnKeyboardGrabs::any()) return last_answer_;

  // One bit per keycode, 256 in total; a single set bit postpones the grab.
  char keys[32] = {};
  XQueryKeymap(display, keys);
  if (std::any_of(std::begin(keys), std::end(keys), [](char bits) { return bits != 0; })) return last_answer_;

  int status =
      XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (status == GrabSuccess) {
    XUngrabKeyboard(display, CurrentTime);
    // Pushes the ungrab out of Xlib's buffer and waits until the server has handled it; otherwise
    // our grab could linger.
    XSync(display, False);
    last_answer_ = false;
  } else if (status == AlreadyGrabbed) {
    last_answer_ = true;
  }
  // GrabFrozen (a synchronous grab that is deciding) and the rest tell nothing new.
  return last_answer_;
}

}  // namespace parlen::platform::secure_input

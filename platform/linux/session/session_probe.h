#pragma once
// Finds the desktop session from the environment and, under Wayland, from the globals the
// compositor announces. Asks the compositor on a short connection of its own, before any
// toolkit connects, so the toolkit's backend can be chosen from the answer.

#include "platform/session/desktop_session.h"

namespace parlen::platform::session {

DesktopSession detect_desktop_session();

}  // namespace parlen::platform::session

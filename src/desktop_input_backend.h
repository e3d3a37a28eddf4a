// The input backend the desktop application makes for the session it runs in; also what the
// delivery benchmark drives, so that it measures the application's own choice.
#pragma once

#include "platform/input/input_simulator.h"
#include "platform/session/desktop_session.h"

namespace parlen {

// Wayland: text through a typing tool, key chords through the compositor's virtual keyboard
// when it offers one; on KWin, which offers none, chords and text through its fake input where
// it grants that, before the typing tools; X11: XTest.
platform::input::InputBackend desktop_input_backend(const platform::session::DesktopSession& session);

}  // namespace parlen

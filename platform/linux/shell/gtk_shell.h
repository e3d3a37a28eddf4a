#pragma once
// The desktop shell over GTK 3 and WebKitGTK 4.1: one GTK main loop on the process's main
// thread, one shared web context whose custom scheme serves the embedded pages, and one
// web view per window whose script message handler carries the page's calls.

#include <memory>

#include "platform/session/desktop_session.h"
#include "platform/shell/shell.h"

namespace parlen::platform::shell {

// Initialises GTK on the calling thread, which becomes the main thread. Fails when no
// display can be opened.
Result<std::unique_ptr<Shell>> create_gtk_shell();
// The same, with every window of the process on the session's one windowing system: Wayland
// when the session's windows are Wayland surfaces, otherwise X11 (XWayland under Wayland).
Result<std::unique_ptr<Shell>> create_gtk_shell(const session::DesktopSession& session);

}  // namespace parlen::platform::shell

#pragma once
// The desktop shell over GTK 3 and WebKitGTK 4.1: one GTK main loop on the process's main
// thread, one shared web context whose custom scheme serves the embedded pages, and one
// web view per window whose script message handler carries the page's calls.

#include <memory>

#include "platform/shell/shell.h"

namespace parlen::platform::shell {

// Initialises GTK on the calling thread, which becomes the main thread. Fails when no
// display can be opened.
Result<std::unique_ptr<Shell>> create_gtk_shell();

}  // namespace parlen::platform::shell

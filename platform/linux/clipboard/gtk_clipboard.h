#pragma once
// The GTK clipboard (the CLIPBOARD selection of the X session). Call only on the GTK
// main thread; reads wait in a nested main loop, as GTK's own reads do. On a Wayland display
// it works only while a Parlen window has the keyboard focus, and refuses otherwise.

#include <memory>

#include "platform/clipboard/clipboard.h"

namespace parlen::platform::clipboard {

std::shared_ptr<Clipboard> create_gtk_clipboard();

}  // namespace parlen::platform::clipboard

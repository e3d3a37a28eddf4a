#pragma once
// The Wayland clipboard through the wl-clipboard programs (wl-copy, wl-paste), which reach it
// through the compositor's data-control protocol: a Wayland client may otherwise set or read
// the clipboard only while it has the keyboard focus, which a dictation never gives us. The
// copied content is served by wl-copy's own process, so it outlives this one.

#include <memory>
#include <string>

#include "platform/clipboard/clipboard.h"

namespace parlen::platform::clipboard {

// Whether wl-copy and wl-paste are both on `path` (a PATH value).
bool wl_clipboard_available(const std::string& path);
// Call on the GTK main thread, which wait_serving() keeps running.
std::shared_ptr<Clipboard> create_wl_clipboard();

}  // namespace parlen::platform::clipboard

#pragma once
// The Wayland clipboard through the compositor's data-control protocol, on a connection of
// Parlen's own (ext_data_control_manager_v1 where the compositor offers it, else wlroots'
// zwlr_data_control_manager_v1, which sway 1.7 offers at version 2). A Wayland client may
// otherwise set or read the clipboard only while it has the keyboard focus, which a
// dictation never gives Parlen. Through data control Parlen sets and reads it at any time,
// and sees every read of what it offers. What Parlen puts there is served by this process:
// it lasts while Parlen runs (a clipboard manager of the desktop may keep a copy).
//
// Main thread only: the connection is served by the GLib main loop, which wait_serving()
// and every read keep running (a read of what Parlen itself offers is answered meanwhile).

#include <memory>

#include "platform/clipboard/clipboard.h"

namespace parlen::platform::clipboard {

// Fails when the compositor cannot be reached or offers no data control and seat.
Result<std::shared_ptr<Clipboard>> create_data_control_clipboard();

}  // namespace parlen::platform::clipboard

#pragma once

#include <filesystem>

namespace parlen::bench {

// Text delivery per paste method in a Wayland session: a headless sway, a GTK entry on its
// Wayland backend as the target, the clipboard through wl-clipboard and the keys through the
// compositor's virtual keyboard or the typing tool, as the application picks them there.
// Prints one line per method, or why the session could not be made.
void wayland_delivery_time(const std::filesystem::path& dir);

}  // namespace parlen::bench

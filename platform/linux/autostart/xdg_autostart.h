#pragma once
// Autostart through the XDG autostart folder: the entry
// $XDG_CONFIG_HOME/autostart/<app id>.desktop (default ~/.config/autostart) that starts the
// executable at login.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/autostart/autostart.h"

namespace parlen::platform::autostart {

// The folder of autostart entries for the environment's user; fails without a home folder.
Result<std::filesystem::path> xdg_autostart_dir();

// `entry` is the full path of the .desktop file; `executable` is started with no arguments.
std::unique_ptr<Autostart> create_xdg_autostart(std::filesystem::path entry,
                                                std::filesystem::path executable);

// The executable path as one quoted argument of a desktop entry's Exec key.
std::string quoted_exec_argument(const std::string& path);

}  // namespace parlen::platform::autostart

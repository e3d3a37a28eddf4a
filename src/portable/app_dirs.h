#pragma once
// Every folder the program reads or writes is decided here, in one place:
//
//   folder              normal start                               portable mode
//   application data    $XDG_DATA_HOME/com.parlen.desktop          <exe folder>/Data
//                       (default ~/.local/share/com.parlen.desktop)
//   log folder          <application data (normal)>/logs           <exe folder>/Data/logs
//   model hub cache     $HF_HOME/hub (default ~/.cache/huggingface/hub; in portable mode
//                       HF_HOME is <exe folder>/Data/huggingface)
//   web-view data       the shell's default                        <exe folder>/Data/webview
//   resources           <prefix>/share/parlen/resources beside <prefix>/bin/parlen; a program
//                       of the build tree reads the build tree's resources/
//
// Nothing here creates a folder; each user creates what it needs.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace parlen {

inline constexpr std::string_view kAppIdentifier = "com.parlen.desktop";

// The user's home folder: HOME, or the account database's entry for this user.
Result<std::filesystem::path> home_dir();

// The application data folder without portable mode.
Result<std::filesystem::path> platform_app_data_dir();
// The application data folder: the portable data folder in portable mode.
Result<std::filesystem::path> resolve_app_data_dir();
// The log folder without portable mode.
Result<std::filesystem::path> resolve_app_log_dir();
// The log folder: "logs" in the portable data folder in portable mode.
Result<std::filesystem::path> app_log_dir();
// The model hub's local cache ("hub" under HF_HOME).
Result<std::filesystem::path> model_hub_cache_dir();
// The main window's web-view data folder in portable mode; nothing: the shell's default.
std::optional<std::filesystem::path> webview_data_dir();
// The folder that holds "resources/" (so "resources/x.png" resolves below it).
std::filesystem::path resource_root();
// resource_root() for the program at `executable` (nothing: unknown) built in `build_root`.
std::filesystem::path resource_root_for(const std::optional<std::filesystem::path>& executable,
                                        const std::filesystem::path& build_root);

}  // namespace parlen

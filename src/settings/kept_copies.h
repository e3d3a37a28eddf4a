#pragma once
// Copies of the settings file kept beside it before the program replaces what the user
// stored: "settings_store.json.<kind>.<UTC time stamp>", owner-only, a few of each kind,
// the oldest removed first. Kinds: "unreadable" (the file could not be read at all and
// is moved aside), "salvaged" (some stored values were reset; the file is copied).

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace parlen {

inline constexpr size_t kKeptSettingsCopies = 5;

// Moves `file` aside; returns where it went.
Result<std::filesystem::path> move_settings_aside(const std::filesystem::path& file, std::string_view kind);
// Copies `file` aside; returns where the copy is.
Result<std::filesystem::path> copy_settings_aside(const std::filesystem::path& file, std::string_view kind);

}  // namespace parlen

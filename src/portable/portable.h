#pragma once
// Portable mode: a marker file "portable" beside the executable moves everything the program
// writes into the folder "Data" beside it. Decided once per process, before logging, settings
// or windows exist, and fixed for the life of the process.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace parlen {

// The marker's magic text, kept as older releases wrote it.
inline constexpr std::string_view kPortableMarkerMagic = "Quiro Portable Mode";
inline constexpr std::string_view kPortableMarkerName = "portable";
inline constexpr std::string_view kPortableDataFolderName = "Data";

// The path of the running executable as the system reports it, if it does.
std::optional<std::filesystem::path> current_executable_path();

// The check for a given executable: upgrades a legacy marker, creates the data folder, sets
// HF_HOME and reports on `diagnostics` when portable mode is on. Gives the portable data
// folder, or nothing when portable mode is off. An error means the process cannot go on
// (HF_HOME could not be set, or the diagnostics could not be written). Does not touch the
// process-wide cell; init_portable_mode does.
Result<std::optional<std::filesystem::path>> check_portable_mode(
    const std::optional<std::filesystem::path>& executable, std::FILE* diagnostics);

// Runs the check for this process once (later calls return at once) and fills the cell.
// Ends the process on the fatal errors above.
void init_portable_mode();

// The cell: the portable data folder once the check found portable mode on, otherwise
// nothing (also before the check has run; reading never runs it).
std::optional<std::filesystem::path> portable_data_dir();
inline bool is_portable() {
  return portable_data_dir().has_value();
}

}  // namespace parlen

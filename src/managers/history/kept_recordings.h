#pragma once
// The recordings that were already in the folder when a start made the history database
// anew (the file was absent, empty, or set aside as unusable). No row of the new database
// can name them, so the start's tidy must never take them for recordings whose row is gone:
// their names are listed in "history.db.kept-recordings" beside the database, and the tidy
// leaves every listed name alone at this start and every later one.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "base/result.h"

namespace parlen::history {

inline constexpr std::string_view kKeptRecordingsFileName = "history.db.kept-recordings";

// Lists the recordings now in `recordings_dir` in `list_path` (owner-only, replaced whole);
// with none there the list is removed. Returns how many were listed.
Result<size_t> write_kept_recordings(const std::filesystem::path& list_path,
                                     const std::filesystem::path& recordings_dir);

// The listed names: none when no list exists; nothing (no set) when a list exists but cannot
// be read, in which case no recording may be taken for an orphan.
std::optional<std::set<std::string>> read_kept_recordings(const std::filesystem::path& list_path);

}  // namespace parlen::history

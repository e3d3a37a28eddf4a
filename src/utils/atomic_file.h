#pragma once
// Files that are replaced whole: readers see the old content or the new, never a part.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace parlen {

// Replaces `path` by `contents` atomically: a temporary file beside it (mode 0600, whatever
// the umask), flushed to disk, then renamed over it. Creates the missing folders above it.
Status write_file_atomically(const std::filesystem::path& path, const std::string& contents);

// A write lives under its temporary name for milliseconds; one older than this was left by a
// process killed mid-write.
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

// Removes the temporary files killed writers left beside `path` ("<name>.tmp.<pid>", regular
// files only) that are older than kStaleTemporaryAge; returns how many went. Age, not whether
// the pid lives, tells them apart: pids are reused, and a writer in another pid namespace
// looks dead from here while it writes.
size_t remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace parlen

#pragma once
// Files that are replaced whole: readers see the old content or the new, never a part.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace parlen {

// Replaces `path` by `contents` atomically: a temporary file beside it (mode 0600, whatever
// the umask), flushed to disk, then renamed over it. Creates the missing folders above it.
Status write_file_atomically(const std::filesystem::path& path, const std::string& contents);

}  // namespace parlen

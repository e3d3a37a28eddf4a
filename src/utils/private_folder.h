#pragma once
// Folders of the application that hold what the user dictated (logs, recordings, settings):
// readable by their owner only, whatever the umask made of them or an older version left.

#include <filesystem>

#include "base/result.h"

namespace parlen {

// Creates `folder` (and missing parents, with the usual mode) and makes `folder` itself
// owner-only (0700), also when it existed already.
Status create_private_folder(const std::filesystem::path& folder);

}  // namespace parlen

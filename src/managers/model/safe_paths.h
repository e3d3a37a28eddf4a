#pragma once
// Removal that cannot leave its folder. Paths here come partly from files other programs
// wrote (the hub cache's refs and links), so every removal is checked on canonical paths,
// component by component, to stay strictly inside the folder it belongs to.

#include <filesystem>

#include "base/result.h"

namespace parlen {

// Whether `target` lies strictly below `base`; both must already be canonical.
bool is_strictly_inside(const std::filesystem::path& base, const std::filesystem::path& target);

// The path a removal of `path` acts on: the canonical form of its parent folder joined with
// its last component, so a link is judged where it lives, not where it points.
Result<std::filesystem::path> removal_target(const std::filesystem::path& path);

// Removes one file (or link, or empty folder) at `path` when it lies inside `base`.
Status remove_file_within(const std::filesystem::path& base, const std::filesystem::path& path);
// Removes `path` with all its content when it lies inside `base`; links inside are removed,
// never followed.
Status remove_all_within(const std::filesystem::path& base, const std::filesystem::path& path);

// Whether a relative path is made only of ordinary components (no "..", ".", root or empty part).
bool is_plain_relative_path(const std::filesystem::path& path);

}  // namespace parlen

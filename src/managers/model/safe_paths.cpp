/*
 * Checks that a path lies inside a given folder before removing it. Both removal functions go
 * through checked_target, which resolves the base, lets removal_target resolve the parent of the
 * path, and compares the two component by component. The removal then acts on that resolved path,
 * not on the one passed in.
 */
#include "src/managers/model/safe_paths.h"

#include <fmt/format.h>

#include <system_error>

namespace parlen {

namespace fs = std::filesystem;

// Comparing components rather than text keeps "/a/bc" from passing as inside "/a/b". Equal paths
// give false, so the base itself can never be removed.
bool is_strictly_inside(const fs::path& base, const fs::path& target) {
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator in base
    if (t == target.end() || *b != *t) return false;
  }
  for (; t != target.end(); ++t) {
    if (!t->empty()) return true;
  }
  return false;
}

Result<fs::path> removal_target(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return make_error(fmt::format("Refusing to remove {}: not a plain entry", path.string()));
  }
  std::error_code ec;
  // A bare name such as "m.gguf" has an empty parent, which canonical cannot resolve, so the
  // current folder stands in.
  const fs::path parent = fs::canonical(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
  if (ec) return make_error(fmt::format("{}: {}", path.parent_path().string(), ec.message()));
  return parent / name;
}

namespace {

Result<fs::path> checked_target(const fs::path& base, const fs::path& path) {
  std::error_code ec;
  const fs::path canonical_base = fs::canonical(base, ec);
  if (ec) return make_error(fmt::format("{}: {}", base.string(), ec.message()));
  auto target = removal_target(path);
  if (!target.ok()) return target;
  if (!is_strictly_inside(canonical_base, *target)) {
    return make_error(
        fmt::format("Refusing to remove {}: it lies outside {}", target->string(), canonical_base.string()));
  }
  return target;
}

}  // namespace

Status remove_file_within(const fs::path& base, const fs::path& path) {
  auto target = checked_target(base, path);
  if (!target.ok()) return std::move(target).take_error();
  std::error_code ec;
  // remove also returns false when nothing was there, without setting ec, so a missing file counts
  // as success.
  if (!fs::remove(*target, ec) && ec) return make_error(ec.message());
  return {};
}

Status remove_all_within(const fs::path& base, const fs::path& path) {
  auto target = checked_target(base, path);
  if (!target.ok()) return std::move(target).take_error();
  std::error_code ec;
  fs::remove_all(*target, ec);
  if (ec) return make_error(ec.message());
  return {};
}

bool is_plain_relative_path(const fs::path& path) {
  if (path.empty() || path.is_absolute() || path.has_root_path()) return false;
  for (const auto& part : path) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

}  // namespace parlen

#include "src/settings/kept_copies.h"

#include "src/utils/kept_path.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace parlen {

namespace fs = std::filesystem;

namespace {

std::string prefix_of(const fs::path& file, std::string_view kind) {
  return file.filename().string() + "." + std::string(kind) + ".";
}

// Keeps the newest few copies. Empty ones (left by a full disk before copies were checked)
// go first, so that they never push out a copy that holds something.
void prune(const fs::path& file, std::string_view kind) {
  const std::string prefix = prefix_of(file, kind);
  struct Copy {
    fs::path path;
    bool empty;
  };
  std::vector<Copy> copies;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    std::error_code size_ec;
    const bool empty = entry.is_regular_file(size_ec) && entry.file_size(size_ec) == 0 && !size_ec;
    copies.push_back({entry.path(), empty});
  }
  if (copies.size() <= kKeptSettingsCopies) return;
  // Empty copies first, then the others oldest first: the names sort by time.
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    if (a.empty != b.empty) return a.empty;
    return a.path < b.path;
  });
  for (size_t i = 0; i + kKeptSettingsCopies < copies.size(); ++i) fs::remove(copies[i].path, ec);
}

}  // namespace

Result<fs::path> move_settings_aside(const fs::path& file, std::string_view kind) {
  const fs::path kept = fresh_kept_path(file, kind);
  std::error_code ec;
  fs::rename(file, kept, ec);
  if (ec)
    return make_error(fmt::format("cannot move {} to {}: {}", file.string(), kept.string(), ec.message()));
  ::chmod(kept.c_str(), S_IRUSR | S_IWUSR);
  prune(file, kind);
  return kept;
}

Result<fs::path> copy_settings_aside(const fs::path& file, std::string_view kind) {
  const fs::path kept = fresh_kept_path(file, kind);
  std::error_code ec;
  fs::copy_file(file, kept, fs::copy_options::none, ec);
  std::string problem = ec ? ec.message() : std::string();
  if (problem.empty()) {
    std::error_code size_ec;
    const uintmax_t held = fs::file_size(kept, size_ec);
    const uintmax_t whole = fs::file_size(file, size_ec);
    if (size_ec) {
      problem = size_ec.message();
    } else if (held != whole) {
      problem = fmt::format("the copy holds {} of {} bytes", held, whole);
    }
  }
  if (!problem.empty()) {
    // A full disk leaves an empty or cut copy: it is no copy, and must not count as one.
    std::error_code ignored;
    fs::remove(kept, ignored);
    return make_error(fmt::format("cannot copy {} to {}: {}", file.string(), kept.string(), problem));
  }
  // The copy may hold API keys: only its owner may read it.
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write, ec);
  prune(file, kind);
  return kept;
}

}  // namespace parlen

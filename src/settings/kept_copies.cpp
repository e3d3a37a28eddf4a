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

void prune(const fs::path& file, std::string_view kind) {
  const std::string prefix = prefix_of(file, kind);
  std::vector<fs::path> copies;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with(prefix)) copies.push_back(entry.path());
  }
  if (copies.size() <= kKeptSettingsCopies) return;
  std::sort(copies.begin(), copies.end());
  for (size_t i = 0; i + kKeptSettingsCopies < copies.size(); ++i) fs::remove(copies[i], ec);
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
  if (ec)
    return make_error(fmt::format("cannot copy {} to {}: {}", file.string(), kept.string(), ec.message()));
  // The copy may hold API keys: only its owner may read it.
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write, ec);
  prune(file, kind);
  return kept;
}

}  // namespace parlen

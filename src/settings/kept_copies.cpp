#include "src/settings/kept_copies.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace parlen {

namespace fs = std::filesystem;

namespace {

// "20261217T005300.123Z": sorts by time as text.
std::string utc_stamp() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
  return fmt::format("{}.{:03}Z", text, ms);
}

std::string prefix_of(const fs::path& file, std::string_view kind) {
  return file.filename().string() + "." + std::string(kind) + ".";
}

// A name no earlier copy has; several processes may set a file aside in the same moment.
fs::path fresh_copy_path(const fs::path& file, std::string_view kind) {
  const std::string base = (file.parent_path() / (prefix_of(file, kind) + utc_stamp())).string();
  std::error_code ec;
  fs::path candidate = base;
  for (int n = 1; fs::exists(candidate, ec); ++n) candidate = fmt::format("{}-{}", base, n);
  return candidate;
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
  const fs::path kept = fresh_copy_path(file, kind);
  std::error_code ec;
  fs::rename(file, kept, ec);
  if (ec)
    return make_error(fmt::format("cannot move {} to {}: {}", file.string(), kept.string(), ec.message()));
  ::chmod(kept.c_str(), S_IRUSR | S_IWUSR);
  prune(file, kind);
  return kept;
}

Result<fs::path> copy_settings_aside(const fs::path& file, std::string_view kind) {
  const fs::path kept = fresh_copy_path(file, kind);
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

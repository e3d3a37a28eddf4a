#include "src/utils/kept_path.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <ctime>
#include <string>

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

}  // namespace

// Several processes may set a file aside in the same moment. A name taken by anything, a link
// to nothing included, is not reused.
fs::path fresh_kept_path(const fs::path& file, std::string_view kind) {
  const std::string base =
      (file.parent_path() / (file.filename().string() + "." + std::string(kind) + "." + utc_stamp()))
          .string();
  std::error_code ec;
  fs::path candidate = base;
  for (int n = 1; fs::symlink_status(candidate, ec).type() != fs::file_type::not_found; ++n)
    candidate = fmt::format("{}-{}", base, n);
  return candidate;
}

}  // namespace parlen

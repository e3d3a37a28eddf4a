/*
 * Writes and reads a JSON array of recording names that the start-up sweep must spare. Writing
 * takes the names from the folder as it is now; reading separates a missing list, which protects
 * nothing, from an unusable one, which must stop removals.
 */
#include "src/managers/history/kept_recordings.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "src/managers/history/recording_file_name.h"
#include "src/utils/atomic_file.h"
#include "src/utils/small_file.h"

namespace parlen::history {

namespace fs = std::filesystem;

namespace {

// A few hundred thousand names; a list larger than this was not written here.
constexpr uint64_t kMaxListBytes = 64u << 20;

}  // namespace

Result<size_t> write_kept_recordings(const fs::path& list_path, const fs::path& recordings_dir) {
  nlohmann::json names = nlohmann::json::array();
  std::error_code ec;
  // A folder that cannot be opened gives an end iterator: the loop is skipped and ec is reported
  // below.
  for (const auto& entry : fs::directory_iterator(recordings_dir, ec)) {
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a recording is not listed.
    if (entry.symlink_status(type_ec).type() != fs::file_type::regular) continue;
    const std::string name = entry.path().filename().string();
    if (is_recording_name(name)) names.push_back(name);
  }
  if (ec)
    return make_error(
        fmt::format("cannot list the recordings in {}: {}", recordings_dir.string(), ec.message()));
  if (names.empty()) {
    // A list from an earlier start would be out of date. Removing a file that does not exist is no
    // error.
    fs::remove(list_path, ec);
    if (ec) return make_error(fmt::format("cannot remove {}: {}", list_path.string(), ec.message()));
    return size_t{0};
  }
  Status written = write_file_atomically(list_path, names.dump() + "\n");
  if (!written) return std::move(written).take_error();
  return names.size();
}

std::optional<std::set<std::string>> read_kept_recordings(const fs::path& list_path) {
  std::error_code ec;
  if (fs::symlink_status(list_path, ec).type() == fs::file_type::not_found) return std::set<std::string>();
  Result<std::string> text = read_small_file(list_path, kMaxListBytes);
  if (!text) return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value, which fails the array test
  // below.
  const nlohmann::json names = nlohmann::json::parse(*text, nullptr, false);
  if (!names.is_array()) return std::nullopt;
  std::set<std::string> kept;
  for (const auto& name : names) {
    // One wrong element rejects the whole list, since a shortened one would leave recordings
    // unprotected.
    if (!name.is_string()) return std::nullopt;
    kept.insert(name.get<std::string>());
  }
  return kept;
}

}  // namespace parlen::history

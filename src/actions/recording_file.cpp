/*
 * Claims an unused recording name for a given second by creating an empty file under it, adding a
 * numeric suffix while names are taken.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/actions/transcription_task.h"

namespace parlen {

namespace {
// Far more than dictations can end within one second; bounds the search on a folder full of
// leftovers.
constexpr int kMaxSuffix = 10000;
}  // namespace

Result<std::string> reserve_recording_file(const std::filesystem::path& folder, int64_t unix_seconds) {
  for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
    // For second 1700000000 the first try is parlen-1700000000.wav, the next
    // parlen-1700000000-1.wav.
    std::string name = suffix == 0 ? fmt::format("parlen-{}.wav", unix_seconds)
                                   : fmt::format("parlen-{}-{}.wav", unix_seconds, suffix);
    const std::filesystem::path path = folder / name;
    // O_EXCL makes the existence test and the creation one step, so two callers cannot get the
    // same name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    // Only a taken name is worth another try; an error such as a missing folder would recur with
    // every suffix.
    if (errno != EEXIST)
      return make_error(
          fmt::format("Failed to reserve recording file '{}': {}", path.string(), std::strerror(errno)));
  }
  return make_error(
      fmt::format("Failed to reserve a recording file for second {} in '{}': every name is taken",
                  unix_seconds, folder.string()));
}

}  // namespace parlen

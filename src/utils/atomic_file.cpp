/*
 * Writes whole files by way of a temporary neighbour and clears away neighbours left by writers
 * that died. write_file_atomically flushes the temporary file before renaming it over the path, so
 * the new name does not reach the disk ahead of its contents. remove_stale_temporaries looks for
 * the names that function builds, so the ".tmp.<pid>" pattern must stay the same in both.
 */
#include "src/utils/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace parlen {

Status write_file_atomically(const std::filesystem::path& path, const std::string& contents) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    return make_error(fmt::format("cannot create folder {}: {}", path.parent_path().string(), ec.message()));

  // The process id keeps writers in different processes from sharing a temporary file.
  const std::filesystem::path temp = path.string() + ".tmp." + std::to_string(::getpid());
  // O_TRUNC lets a leftover under a reused pid be overwritten, and O_NOFOLLOW makes the open fail
  // if the name is a symbolic link.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return make_error(fmt::format("cannot create {}: {}", temp.string(), std::strerror(errno)));
  auto fail = [&](std::string what) -> Status {
    const int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return make_error(fmt::format("{} {}: {}", what, temp.string(), std::strerror(error)));
  };
  // The umask may have narrowed the mode further; the file must be exactly owner-only.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail("cannot set the mode of");
  size_t written = 0;
  // write may take only part of the data, so the loop goes on from what was accepted, and a call
  // interrupted by a signal is repeated.
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write");
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("cannot flush");
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return make_error(fmt::format("cannot close {}: {}", temp.string(), std::strerror(error)));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return make_error(fmt::format("cannot replace {}: {}", path.string(), std::strerror(error)));
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  if (const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

size_t remove_stale_temporaries(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::string prefix = path.filename().string() + ".tmp.";
  const auto now = fs::file_time_type::clock::now();
  size_t removed = 0;
  std::error_code ec;
  // A folder that cannot be opened gives an empty iteration, and the result is 0.
  for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    // Only digits may follow the prefix: for "a.json", "a.json.tmp.4121" qualifies and
    // "a.json.tmp.old" is left alone.
    if (name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
    std::error_code entry_ec;
    // symlink_status looks at the entry itself, so a link to a regular file is skipped.
    if (entry.symlink_status(entry_ec).type() != fs::file_type::regular) continue;
    const auto written = fs::last_write_time(entry.path(), entry_ec);
    // A file dated in the future has a negative age and is kept.
    if (entry_ec || now - written < kStaleTemporaryAge) continue;
    if (fs::remove(entry.path(), entry_ec)) ++removed;
  }
  return removed;
}

}  // namespace parlen

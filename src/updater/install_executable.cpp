/*
 * Puts a new executable in the place of the one at `target` without a half-written file ever
 * standing under that name. The bytes go to a temporary file in the same folder, which takes over
 * the old file's mode and is flushed before it is renamed. A failure after the temporary file is
 * created and before the rename takes effect removes it, and the target keeps its old contents. No
 * signature is checked here; that is the work of Updater::download.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "src/updater/updater.h"

namespace parlen::updater {

namespace {

std::string errno_text() {
  return std::strerror(errno);
}

}  // namespace

Status install_executable(std::span<const uint8_t> package, const std::filesystem::path& target) {
  struct stat installed {};
  if (::stat(target.c_str(), &installed) != 0 || !S_ISREG(installed.st_mode))
    return make_error(fmt::format("cannot install the update over {}: not a regular file", target.string()));
  const std::filesystem::path folder = target.parent_path();
  // A rename replaces a file in one step only within one filesystem, so the staged file must share
  // the target's folder.
  std::string staged = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkstemp(staged.data());
  if (fd < 0)
    return make_error(fmt::format("cannot install the update into {}: {}", folder.string(), errno_text()));

  auto fail = [&](std::string what) {
    // Read first, since close and unlink can overwrite errno.
    const std::string reason = errno_text();
    ::close(fd);
    ::unlink(staged.c_str());
    return make_error(
        fmt::format("cannot install the update into {}: {}: {}", folder.string(), what, reason));
  };
  size_t written = 0;
  while (written < package.size()) {
    const ssize_t n = ::write(fd, package.data() + written, package.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    written += static_cast<size_t>(n);
  }
  if (::fchmod(fd, installed.st_mode & 07777) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    ::unlink(staged.c_str());
    return make_error(
        fmt::format("cannot install the update into {}: close: {}", folder.string(), errno_text()));
  }
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    const std::string reason = errno_text();
    ::unlink(staged.c_str());
    return make_error(fmt::format("cannot install the update over {}: {}", target.string(), reason));
  }
  // The rename is durable once the folder is flushed too.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace parlen::updater

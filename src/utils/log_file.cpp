#include "src/utils/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "src/utils/private_folder.h"

namespace parlen::log {

namespace {

// The log can hold what the user dictated: owner-only, also when an older version left it
// readable by others.
int open_for_append(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) ::fchmod(fd, S_IRUSR | S_IWUSR);
  return fd;
}

}  // namespace

Result<std::unique_ptr<LogFile>> LogFile::open(const std::filesystem::path& path, uint64_t max_bytes) {
  if (path.has_parent_path()) {
    if (auto created = create_private_folder(path.parent_path()); !created)
      return make_error(fmt::format("Failed to create log folder: {}", created.error()));
  }
  const int fd = open_for_append(path);
  if (fd < 0)
    return make_error(fmt::format("Failed to open log file {}: {}", path.string(), std::strerror(errno)));
  return std::unique_ptr<LogFile>(new LogFile(path, fd, max_bytes));
}

LogFile::LogFile(std::filesystem::path path, int fd, uint64_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes), fd_(fd) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void LogFile::restart_empty() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
  fd_ = open_for_append(path_);
}

void LogFile::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) fd_ = open_for_append(path_);  // a failed restart is retried with the next line
  if (fd_ < 0) return;
  // The size is asked of the file, not counted here, so that another process appending to
  // the same log (a headless run beside the app) is taken into account.
  struct stat info {};
  if (::fstat(fd_, &info) == 0) {
    const auto size = static_cast<uint64_t>(info.st_size);
    if (size > 0 && size + line.size() > max_bytes_) {
      restart_empty();
      if (fd_ < 0) return;
    }
  }
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace parlen::log

/*
 * Opens the file, checks its kind and size on the open descriptor, then reads it into a buffer of
 * the reported size. Checking the descriptor instead of the path means that the file examined is
 * the one read, even if the path is replaced meanwhile.
 */
#include "src/utils/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace parlen {

namespace {

// Closes the descriptor on every return path; copying is deleted because two owners would close it
// twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> read_small_file(const std::filesystem::path& path, uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return make_error(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return make_error(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return make_error(fmt::format("{} is not a regular file", path.string()));
  // Must precede the resize below, which allocates as much as the file claims to hold.
  if (static_cast<uint64_t>(info.st_size) > max_bytes)
    return make_error(
        fmt::format("{} holds {} bytes, more than the {} allowed", path.string(), info.st_size, max_bytes));
  std::string content;
  content.resize(static_cast<size_t>(info.st_size));
  size_t filled = 0;
  // The file may grow while it is read: one byte past the limit is enough to tell.
  char extra = 0;
  while (true) {
    // Once the buffer is full, reads go to the spare byte to probe for the end: a 10-byte file
    // gives 10, then 0.
    char* target = filled < content.size() ? content.data() + filled : &extra;
    const size_t wanted = filled < content.size() ? content.size() - filled : 1;
    const ssize_t n = ::read(fd.get(), target, wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
    }
    if (n == 0) break;
    // An 11th byte from a file reported as 10 fails here, even when max_bytes would allow it.
    if (target == &extra)
      return make_error(
          fmt::format("{} grew past {} bytes while it was read", path.string(), content.size()));
    filled += static_cast<size_t>(n);
  }
  // Cuts off the unfilled rest if the file shrank meanwhile.
  content.resize(filled);
  if (content.size() > max_bytes)
    return make_error(fmt::format("{} holds more than the {} bytes allowed", path.string(), max_bytes));
  return content;
}

}  // namespace parlen

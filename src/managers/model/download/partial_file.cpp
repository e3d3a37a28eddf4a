/*
 * Writes the partial file with POSIX calls and turns errno into error text. open_partial_file
 * picks the open mode and hands back a writer that owns the descriptor and closes it when
 * destroyed. Both write loops keep going until the view is empty, so a short write is continued
 * and an interrupted call repeated.
 */
#include "src/managers/model/download/partial_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace parlen {

namespace {

class PosixPartialFile : public PartialFileWriter {
 public:
  explicit PosixPartialFile(int fd) : fd_(fd) {}
  ~PosixPartialFile() override { ::close(fd_); }
  Status write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return make_error(os_error_text(errno));
      }
      // A short write drops just the bytes taken: 100 asked and 60 written leaves 40 for the next
      // pass.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

Result<std::unique_ptr<PartialFileWriter>> open_partial_file(const std::filesystem::path& path,
                                                             bool truncate) {
  // Append mode has no O_CREAT, so resuming a file that has vanished fails instead of starting a
  // new one at the wrong offset.
  const int flags = truncate ? (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC) : (O_WRONLY | O_APPEND | O_CLOEXEC);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return make_error(os_error_text(errno));
  return std::unique_ptr<PartialFileWriter>(std::make_unique<PosixPartialFile>(fd));
}

Status write_all_at(int fd, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

}  // namespace parlen

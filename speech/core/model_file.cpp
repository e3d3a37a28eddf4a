/*
 * Opens the path without blocking, then checks the opened descriptor rather than the path, so the
 * file checked is the file read. On success the caller owns the stream and closes it.
 */
#include "speech/core/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "speech/core/log.h"

namespace transcribe {

std::FILE* open_model_file(const char* path, const char* caller) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: %s is not a regular file", caller, path);
    ::close(fd);
    return nullptr;
  }
  // A regular file never blocks; reads go on as from fopen.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* file = ::fdopen(fd, "rb");
  // fdopen takes over the descriptor only when it succeeds, so a failure leaves it to be closed
  // here.
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace transcribe

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "src/lib/process_start.h"

namespace parlen {
namespace {

// Runs `body` in a child process and gives its exit status (0: all checks held).
template <class Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

bool is_dev_null(int fd) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode);
}

TEST(ProcessStart, ClosedStandardDescriptorsAreReopenedOnDevNull) {
  const int status = in_child([] {
    ::close(0);
    ::close(2);
    prepare_process();
    if (!is_dev_null(0)) return 1;
    if (!is_dev_null(2)) return 2;
    if (is_dev_null(1)) return 3;  // an open descriptor is left alone
    // A file opened now does not land on a standard descriptor.
    const int fd = ::open("/dev/null", O_RDONLY);
    return fd > 2 ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
}

TEST(ProcessStart, WritingToAClosedPipeFailsInsteadOfEndingTheProcess) {
  const int status = in_child([] {
    prepare_process();
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    ::close(fds[0]);
    const ssize_t written = ::write(fds[1], "x", 1);
    return (written == -1 && errno == EPIPE) ? 0 : 2;
  });
  EXPECT_EQ(status, 0);  // 100 + SIGPIPE had the signal ended it
}

}  // namespace
}  // namespace parlen

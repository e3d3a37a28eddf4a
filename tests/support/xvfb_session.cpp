/*
 * Forks an Xvfb, reads its display number from a pipe and points DISPLAY at it; the destructor
 * ends the server and restores the variable. Clients must open their displays while the object
 * lives.
 */
#include "tests/support/xvfb_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace parlen::testing_support {

XvfbSession::XvfbSession() {
  if (const char* current = getenv("DISPLAY")) {
    had_display_ = true;
    previous_display_ = current;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // The duplicate lacks the close-on-exec flag, so it survives execlp.
    dup2(fds[1], 3);  // -displayfd writes the display number here
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, read() reports end of file if Xvfb exits early, leaving
  // the number empty.
  close(fds[1]);
  std::string number;
  // Each byte may take 20 s; "99\n" yields ":99".
  pollfd wait{fds[0], POLLIN, 0};
  char c;
  while (poll(&wait, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    error_ = "Xvfb did not start (is it installed?)";
    return;
  }
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);
}

XvfbSession::~XvfbSession() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (had_display_) {
    setenv("DISPLAY", previous_display_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace parlen::testing_support

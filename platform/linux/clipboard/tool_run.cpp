/*
 * Spawns a program with pipes on its standard streams, feeds and drains it in one poll loop, then
 * reaps it. A single deadline covers both the transfer and the wait for the exit. The outcome
 * starts as "not started, status -1" and is filled in step by step, so an early return reports
 * just what was reached.
 */
#include "platform/linux/clipboard/tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace parlen::platform::clipboard {
namespace {

// Closes its descriptor once; reset() can be repeated, and -1 marks it closed.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

ToolOutcome run_clipboard_tool(const std::vector<std::string>& argv, const std::string& input,
                               std::chrono::milliseconds limit, bool collect_output) {
  ToolOutcome outcome;
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return outcome;
  Fd in_read{in_pipe[0]}, in_write{in_pipe[1]};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return outcome;
  Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicated descriptors lose close-on-exec while the pipe originals keep it, so the program
  // inherits only its standard streams from here.
  posix_spawn_file_actions_adddup2(&actions, in_read.fd, STDIN_FILENO);
  if (collect_output) {
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: while this process held the write end, reading the
  // output would never reach its end.
  in_read.reset();
  out_write.reset();
  if (!collect_output) out_read.reset();
  if (spawned != 0) return outcome;
  outcome.started = true;

  // The input is small (a transcript, a saved image); a reader that stops reading is ended
  // by the time limit below, so the write must not block.
  ::fcntl(in_write.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(out_read.fd, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  // With nothing to send, closing at once gives the program end of input.
  if (input.empty()) in_write.reset();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  while (in_write.fd >= 0 || out_read.fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // poll() skips negative descriptors, so a finished direction can stay in the array.
    pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {in_write.fd, POLLOUT, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::read(out_read.fd, buffer, sizeof buffer);
      if (got > 0) {
        outcome.output.append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EAGAIN) {
        out_read.reset();
      }
    }
    if (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) {
      const ssize_t put = ::write(in_write.fd, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // A write may take only part of the input; `written` keeps the position, and closing after
      // the last byte signals end of input.
      if ((put < 0 && errno != EAGAIN) || written == input.size()) in_write.reset();
    }
  }
  in_write.reset();
  out_read.reset();

  int status = 0;
  while (true) {
    // Closed pipes do not mean the program has exited, so it is polled every 2 ms until the
    // deadline, then killed and reaped.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return outcome;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return outcome;
    }
    ::usleep(2000);
  }
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  return outcome;
}

}  // namespace parlen::platform::clipboard

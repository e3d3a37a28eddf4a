/*
 * Starts a program with posix_spawn, feeds it optional input through a pipe and polls until it
 * ends or the time limit passes. Each round of the loop writes what the pipe takes, checks for the
 * end, checks the deadline and then calls the wait. The exit status becomes the result. The paste
 * entry point is such a run with the text as its argument and no input.
 */
#include "src/clipboard/external_program.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace parlen {

namespace {

// Labels start with a capital for the messages they open; inside a sentence "External script"
// becomes "external script".
std::string lower_first(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

Status run_program(const ProgramRun& run, const std::function<void(std::chrono::milliseconds)>& wait,
                   std::chrono::milliseconds time_limit) {
  int input_pipe[2] = {-1, -1};
  // Close-on-exec keeps the child from inheriting the write end, which would stop it from seeing
  // the end of its input.
  if (!run.input.empty() && pipe2(input_pipe, O_CLOEXEC) != 0)
    return make_error("Failed to execute " + lower_first(run.label) + ": " + std::string(strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input_pipe[0] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  for (int fd : {1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(run.path.c_str())};
  for (const std::string& argument : run.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, run.path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (input_pipe[0] >= 0) close(input_pipe[0]);
  // posix_spawn returns the error number instead of setting errno, so the message is made from
  // that result.
  if (spawned != 0) {
    if (input_pipe[1] >= 0) close(input_pipe[1]);
    return make_error("Failed to execute " + lower_first(run.label) + ": " + std::string(strerror(spawned)));
  }
  // The input is written between waits, so a program that does not read cannot hold us.
  int input_fd = input_pipe[1];
  size_t written = 0;
  // When the pipe is full the write now fails with EAGAIN, and the rest goes out in a later round.
  if (input_fd >= 0) fcntl(input_fd, F_SETFL, O_NONBLOCK);

  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + time_limit;
  while (true) {
    if (input_fd >= 0) {
      ssize_t n = write(input_fd, run.input.data() + written, run.input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Closing the pipe signals the end of input. An error other than these two drops the rest,
      // and the run still waits for the exit status.
      if (written == run.input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(input_fd);
        input_fd = -1;
      }
    }
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      if (input_fd >= 0) close(input_fd);
      return make_error("Failed to wait for " + lower_first(run.label));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // A program that never ends would hold the paste (and its clipboard) for good.
      kill(pid, SIGKILL);
      // Blocks until the killed child is reaped, so that no zombie remains; a status that shows
      // the signal is reported as "None".
      waitpid(pid, &status, 0);
      break;
    }
    // The wait must be callable, since an empty std::function throws here.
    wait(std::chrono::milliseconds(10));
  }
  if (input_fd >= 0) close(input_fd);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string code = WIFEXITED(status) ? "Some(" + std::to_string(WEXITSTATUS(status)) + ")" : "None";
  return make_error(run.label + " failed with exit code " + code);
}

Status run_external_paste_program(const std::string& path, const std::string& text,
                                  const std::function<void(std::chrono::milliseconds)>& wait,
                                  std::chrono::milliseconds time_limit) {
  return run_program({path, "External script '" + path + "'", {text}, {}}, wait, time_limit);
}

}  // namespace parlen

#pragma once
// Helper processes for the tests that run a real desktop service privately (a sound server,
// a session bus with a keyring): started from an argument vector (never a shell string) and
// stopped when their owner goes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace parlen::testing_processes {

inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  const std::string p(path);
  for (size_t start = 0; start <= p.size();) {
    const size_t end = p.find(':', start);
    const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// One child process, with the environment of this process at the time of the start. Ends it
// (SIGTERM) and reaps it when dropped, unless it has been waited for.
class ChildProcess {
 public:
  // Starts `args[0]` found on PATH; `input` becomes its standard input (then closed); its
  // standard output goes to `output_file` and its standard error to `error_file` when named.
  static std::optional<ChildProcess> start(std::vector<std::string> args, const std::string& input = {},
                                           const std::string& output_file = {},
                                           const std::string& error_file = {}) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    if (!output_file.empty())
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!error_file.empty())
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    if (spawned == 0 && !input.empty()) (void)!::write(pipe_fds[1], input.data(), input.size());
    ::close(pipe_fds[1]);
    if (spawned != 0) return std::nullopt;
    return ChildProcess(pid);
  }

  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = 0; }
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = other.pid_;
      other.pid_ = 0;
    }
    return *this;
  }
  ~ChildProcess() { stop(); }

  // Ends the process (SIGTERM) and reaps it; nothing when it has already been waited for.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    (void)wait();
  }

  // Waits for the process to end; its exit status, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    const pid_t waited = ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = 0;
};

}  // namespace parlen::testing_processes

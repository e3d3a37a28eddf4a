#include "src/clipboard/external_program.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace parlen {

Status run_external_paste_program(const std::string& path, const std::string& text,
                                  const std::function<void(std::chrono::milliseconds)>& wait,
                                  std::chrono::milliseconds time_limit) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>(text.c_str()), nullptr};
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return make_error("Failed to execute external script '" + path + "': " + std::string(strerror(spawned)));

  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + time_limit;
  while (true) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return make_error("Failed to wait for external script '" + path + "'");
    if (std::chrono::steady_clock::now() >= deadline) {
      // A program that never ends would hold the paste (and its clipboard) for good.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    wait(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string code = WIFEXITED(status) ? "Some(" + std::to_string(WEXITSTATUS(status)) + ")" : "None";
  return make_error("External script '" + path + "' failed with exit code " + code);
}

}  // namespace parlen

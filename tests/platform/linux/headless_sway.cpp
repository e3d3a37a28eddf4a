/*
 * Runs a private headless sway for tests and prepares the test account that the compositor runs
 * under when the tests are root. The constructor writes a config, gives the folder to that
 * account, forks sway and scans the runtime folder for the socket it creates. `swaymsg` later
 * finds the control socket in the same folder and runs the command-line client against it.
 * Failures during the start are kept as text in `unavailable_` rather than thrown, and the
 * destructor ends the process before deleting the folder its socket and log live in.
 */
#include "tests/platform/linux/headless_sway.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/file_text.h"

namespace parlen::testing {

namespace fs = std::filesystem;

namespace {

bool executable(const char* path) {
  return ::access(path, X_OK) == 0;
}

// Runs argv to its end with the standard streams on files; its exit status.
int run_to_end(const std::vector<std::string>& argv, const fs::path& output) {
  // The child gets a fixed environment and its output goes to the file. execve does no PATH
  // search, so argv[0] has to be a full path.
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* env[] = {path, nullptr};
    execve(args[0], args.data(), env);
    // Reached only when execve fails. _exit leaves the test's copied exit handlers and unflushed
    // stream buffers alone.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit with status 9 gives 9; a program ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string ensure_wayland_test_user(const fs::path& scratch) {
  const char* user = HeadlessSway::kUser;
  // Without root the account must exist already, even though the compositor then runs under the
  // caller's own ids.
  if (geteuid() != 0 && getpwnam(user) == nullptr)
    return "the test user " + std::string(user) + " is missing and only root can add it";
  if (geteuid() == 0 && getpwnam(user) == nullptr) {
    // Several test programs may ask at once; a user another one added is as good.
    run_to_end({"/usr/sbin/useradd", "--create-home", "--shell", "/usr/sbin/nologin", user},
               scratch / "useradd.log");
    // The account database decides, not useradd's exit status, so losing a race against another
    // test program still counts as success.
    if (getpwnam(user) == nullptr)
      return "the test user could not be added: " + parlen_test::file_text(scratch / "useradd.log");
  }
  // Empty means ready; the compositor constructors assign this result straight to `unavailable_`.
  return "";
}

HeadlessSway::HeadlessSway(const std::vector<std::string>& config_lines) {
  if (!executable("/usr/bin/sway")) {
    unavailable_ = "sway is not installed (Debian package sway; scripts/setup.sh installs it)";
    return;
  }
  char pattern[] = "/tmp/parlen-sway-XXXXXX";
  if (!mkdtemp(pattern)) {
    unavailable_ = "no temporary folder for the compositor";
    return;
  }
  root_ = pattern;
  unavailable_ = ensure_wayland_test_user(root_);
  if (!unavailable_.empty()) return;
  const passwd* user = getpwnam(kUser);
  const uid_t uid = geteuid() == 0 ? user->pw_uid : geteuid();
  const gid_t gid = geteuid() == 0 ? user->pw_gid : getegid();
  const fs::path runtime = root_ / "xdg";
  // A runtime folder is expected to belong to its user with mode 0700.
  mkdir(runtime.c_str(), 0700);
  {
    // The inner block closes the stream, which flushes the config to disk before the chown and
    // before sway reads it.
    std::ofstream config(root_ / "sway.cfg");
    config << "output HEADLESS-1 resolution 1280x800\n"
           << "xwayland disable\n"
           << "default_border none\n";
    // The caller's lines come after the fixed ones, in the order given.
    for (const std::string& line : config_lines) config << line << "\n";
  }
  for (const fs::path& owned : {root_, runtime, root_ / "sway.cfg"})
    if (chown(owned.c_str(), uid, gid) != 0) {
      unavailable_ = "the compositor's folder could not be given to the test user";
      return;
    }
  chmod(root_.c_str(), 0755);

  sway_ = fork();
  if (sway_ == 0) {
    // Opened before the ids are dropped; sway keeps writing through the inherited descriptors.
    const int log = open((root_ / "sway.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(log, 1);
    dup2(log, 2);
    // Groups and gid must change while the process is still root, so setuid comes last. If a step
    // fails, the child exits rather than run sway with the wrong ids.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    const std::string runtime_env = "XDG_RUNTIME_DIR=" + runtime.string();
    const std::string home_env = "HOME=" + root_.string();
    // wlroots settings: no real output, no input devices needed, and drawing in software, so
    // neither a GPU nor a seat is required.
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",        runtime_env,          home_env, "WLR_BACKENDS=headless",
        "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string config = (root_ / "sway.cfg").string();
    const char* argv[] = {"/usr/bin/sway", "-c", config.c_str(), nullptr};
    execve(argv[0], const_cast<char**>(argv), envp.data());
    _exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ignored;
    // Sway picks the socket's name itself, so the folder is searched: a socket wayland-1 is taken,
    // its companion wayland-1.lock is not.
    for (const auto& entry : fs::directory_iterator(runtime, ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket(ignored))
        socket_ = entry.path().string();
    }
    if (!socket_.empty()) break;
    // An early exit ends the wait at once instead of using up the 30 s. The pid is reaped here, so
    // -1 tells the destructor there is nothing to stop.
    if (waitpid(sway_, nullptr, WNOHANG) == sway_) {
      sway_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Covers both an early exit and the timeout. After a timeout `sway_` is still set, so the
  // destructor stops the process.
  if (socket_.empty()) unavailable_ = "sway did not start: " + log();
}

HeadlessSway::~HeadlessSway() {
  if (sway_ > 0) {
    kill(sway_, SIGTERM);
    for (int i = 0; i < 50 && waitpid(sway_, nullptr, WNOHANG) != sway_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(sway_, SIGKILL);
    waitpid(sway_, nullptr, 0);
  }
  // `root_` stays empty if the constructor returned before making the folder. The error_code form
  // keeps a failed removal from throwing out of the destructor.
  if (!root_.empty()) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

std::map<std::string, std::string> HeadlessSway::client_environment() const {
  return {{"WAYLAND_DISPLAY", socket_}, {"XDG_SESSION_TYPE", "wayland"}};
}

std::pair<int, std::string> HeadlessSway::swaymsg(const std::vector<std::string>& arguments) const {
  // swaymsg finds the compositor by SWAYSOCK, in the same runtime folder.
  std::string ipc;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(root_ / "xdg", ignored))
    if (entry.path().filename().string().starts_with("sway-ipc.")) ipc = entry.path().string();
  // One file serves all calls on this object and is truncated each time, so calls must not
  // overlap.
  const fs::path output = root_ / "swaymsg.out";
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Only standard output is captured; error messages go to the test's own standard error.
    dup2(out, 1);
    std::vector<std::string> argv = {"/usr/bin/swaymsg"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::string sock = "SWAYSOCK=" + ipc;
    char path[] = "PATH=/usr/bin:/bin";
    char* env[] = {path, sock.data(), nullptr};
    execve(args[0], args.data(), env);
    _exit(127);
  }
  int status = 0;
  // Waiting for the exit first means the file holds the complete output when it is read.
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, parlen_test::file_text(output)};
}

std::string HeadlessSway::log() const {
  return parlen_test::file_text(root_ / "sway.log");
}

}  // namespace parlen::testing

/*
 * Starts a private kwin_wayland as a child process and prepares the environment its clients need.
 * The constructor builds a temporary folder, hands it to the test user, forks the compositor and
 * polls until its Wayland socket appears. A step that fails leaves its reason in `unavailable_`,
 * and an empty `unavailable_` is what counts as running. The environment and `as_user` helpers
 * rely on the socket, folder and ids found there, so they are of use only after a successful
 * start. The destructor stops the process before it removes the folder.
 */
#include "tests/platform/linux/headless_kwin.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/platform/linux/headless_sway.h"
#include "tests/support/file_text.h"

namespace parlen::testing {

namespace fs = std::filesystem;

namespace {
constexpr const char* kKwin = "/usr/bin/kwin_wayland";
// Passed to KWin with --socket and then looked for in the runtime folder, so both sides must use
// this one name.
constexpr const char* kSocketName = "wayland-parlen";
}  // namespace

HeadlessKwin::HeadlessKwin(const std::string& bus_address,
                           const std::vector<std::string>& screenshot_takers) {
  if (::access(kKwin, X_OK) != 0) {
    unavailable_ = "KWin is not installed (Debian package kwin-wayland; scripts/setup.sh installs it)";
    return;
  }
  char pattern[] = "/tmp/parlen-kwin-XXXXXX";
  if (!mkdtemp(pattern)) {
    unavailable_ = "no temporary folder for the compositor";
    return;
  }
  root_ = pattern;
  // mkdtemp creates the folder with mode 0700; other accounts need 0755 to reach what lies inside.
  chmod(root_.c_str(), 0755);
  unavailable_ = ensure_wayland_test_user(root_);
  if (!unavailable_.empty()) return;
  const passwd* user = getpwnam(HeadlessSway::kUser);
  // Only root can switch accounts. Otherwise the compositor runs under the caller's own ids, and
  // `as_user` leaves commands unchanged.
  uid_ = geteuid() == 0 ? user->pw_uid : geteuid();
  gid_ = geteuid() == 0 ? user->pw_gid : getegid();
  const fs::path runtime = root_ / "xdg";
  const fs::path home = root_ / "home";
  mkdir(runtime.c_str(), 0700);
  fs::create_directories(home / ".config");
  // A screen locked by KWin's locker would take the keyboard from every client.
  std::ofstream(home / ".config/kscreenlockerrc") << "[Daemon]\nAutolock=false\nLockOnResume=false\n";
  // KWin lets a program take screenshots when the desktop entry that starts it says so.
  const fs::path entries = root_ / "share/applications";
  fs::create_directories(entries);
  for (size_t i = 0; i < screenshot_takers.size(); ++i)
    std::ofstream(entries / ("parlen-test-" + std::to_string(i) + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=Test screenshots\nNoDisplay=true\nExec="
        << screenshot_takers[i] << "\nX-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n";
  // The installed program carries a file capability a container refuses to execute; a copy has none.
  const fs::path copy = root_ / "kwin_wayland";
  std::error_code failed;
  // Copies contents and permission bits but not extended attributes, where Linux keeps file
  // capabilities. The error_code form turns a failure into a message instead of an exception.
  fs::copy_file(kKwin, copy, failed);
  if (failed) {
    unavailable_ = "KWin could not be copied: " + failed.message();
    return;
  }
  // chown does not descend into folders, so the nested paths are listed one by one.
  for (const fs::path& owned :
       {root_, runtime, home, home / ".config", home / ".config/kscreenlockerrc", copy})
    if (chown(owned.c_str(), uid_, gid_) != 0) {
      unavailable_ = "the compositor's folder could not be given to the test user";
      return;
    }

  kwin_ = fork();
  if (kwin_ == 0) {
    const int log = open((root_ / "kwin.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(log, 1);
    dup2(log, 2);
    // The uid goes last: once it is given up, the process may no longer change its groups or gid.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)) _exit(126);
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "HOME=" + home.string(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus_address,
        "XDG_CURRENT_DESKTOP=KDE",
        "XDG_DATA_DIRS=" + (root_ / "share").string() + ":/usr/share",
        "KWIN_WAYLAND_NO_PERMISSION_CHECKS=1",
    };
    // `envp` points into the strings of `env`, so `env` must be complete before this and stay
    // alive until execve. The list replaces the test's environment entirely.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = copy.string();
    const char* argv[] = {program.c_str(), "--virtual", "--width",   "1280", "--height",
                          "800",           "--socket",  kSocketName, nullptr};
    execve(argv[0], const_cast<char**>(argv), envp.data());
    _exit(127);
  }

  const fs::path socket = runtime / kSocketName;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && !fs::is_socket(socket, failed)) {
    // waitpid gives 0 while KWin runs and its pid once it has exited. Setting -1 then keeps the
    // destructor from signalling a pid that is already reaped.
    if (waitpid(kwin_, nullptr, WNOHANG) == kwin_) {
      kwin_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fs::is_socket(socket, failed)) {
    socket_ = socket.string();
  } else {
    unavailable_ = "KWin did not start: " + log();
  }
}

HeadlessKwin::~HeadlessKwin() {
  if (kwin_ > 0) {
    kill(kwin_, SIGTERM);
    // Allows up to 50 × 100 ms = 5 s for an orderly exit.
    for (int i = 0; i < 50 && waitpid(kwin_, nullptr, WNOHANG) != kwin_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(kwin_, SIGKILL);
    waitpid(kwin_, nullptr, 0);
  }
  if (!root_.empty()) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

std::map<std::string, std::string> HeadlessKwin::client_environment() const {
  // `socket_` is an absolute path, which libwayland accepts without XDG_RUNTIME_DIR.
  return {{"WAYLAND_DISPLAY", socket_}, {"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "KDE"}};
}

std::map<std::string, std::string> HeadlessKwin::user_environment() const {
  auto env = client_environment();
  env["XDG_RUNTIME_DIR"] = (root_ / "xdg").string();
  return env;
}

std::vector<std::string> HeadlessKwin::as_user(std::vector<std::string> argv) const {
  if (geteuid() != 0) return argv;
  // As root with uid and gid 1001, {"prog", "x"} becomes setpriv --reuid=1001 --regid=1001
  // --init-groups prog x.
  std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                                      "--regid=" + std::to_string(gid_), "--init-groups"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::string HeadlessKwin::log() const {
  return parlen_test::file_text(root_ / "kwin.log");
}

}  // namespace parlen::testing

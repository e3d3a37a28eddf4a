/*
 * Builds a throwaway desktop from child processes whose sockets, logs and home lie under one
 * temporary folder. The X server comes first, because the bus may pass its display on to services;
 * the sound server follows. The display and bus address read back from the children feed
 * environment(), which spawn() and run() give to programs, and enter(), which applies them to this
 * process. A failed start leaves the bus address or display empty, and ready() reads that as
 * failure. The destructor stops the servers before it deletes the folder.
 */
#include "tests/platform/linux/shell/desktop_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/file_text.h"

namespace parlen::testing {

namespace fs = std::filesystem;

namespace {

// Reads byte by byte up to the newline, which is dropped. End of file also ends it, so a child
// that exits without writing yields an empty string, which callers take as failure.
std::string read_line(int fd) {
  std::string text;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') text.push_back(c);
  return text;
}

// The argument and environment lists as execvpe takes them, pointing into the given strings.
struct ExecLists {
  // Only pointers are stored, so both vectors must outlive this object unchanged. The closing
  // nulls mark the end of each list for exec.
  ExecLists(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  std::vector<char*> args, envp;
};

// Returns to no caller: if the exec fails, _exit ends the child with 127, the shell's code for a
// command not found, without flushing stdio buffers or running exit handlers copied from the
// parent.
[[noreturn]] void exec_lists(const ExecLists& lists) {
  execvpe(lists.args[0], lists.args.data(), lists.envp.data());
  _exit(127);
}

[[noreturn]] void exec_with(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  exec_lists(ExecLists(argv, env));
}

void stop(pid_t pid) {
  // Covers servers that were never started (-1); kill with -1 would signal every process this user
  // may signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Up to 50 polls 100 ms apart give the process about 5 seconds to end by itself before SIGKILL.
  // The successful waitpid also reaps it, so no zombie is left.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  return parlen_test::file_text(path);
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last check after the deadline catches a condition that came true during the final sleep,
  // and means `done` is called at least once even with a zero limit.
  return done();
}

DesktopSession::DesktopSession(DesktopOptions options) {
  char pattern[] = "/tmp/parlen-desktop-XXXXXX";
  // Leaves root_ empty, which tells the destructor that there is no folder to delete.
  if (!mkdtemp(pattern)) return;
  root_ = pattern;
  chmod(root_.c_str(), 0700);
  std::filesystem::create_directories(home());
  mkdir((root_ / "xdg").c_str(), 0700);
  x_server_ = options.x_server;
  services_see_display_ = options.services_see_display;
  other_users_ = options.other_users;
  if (x_server_ && !start_x_server()) return;
  start_bus();
  // Clearing the address makes ready() false, so a requested sound server that did not come up
  // fails the whole session.
  if (options.sound_server && !start_sound_server()) bus_address_.clear();
  if (other_users_) {
    // The way to the sockets, not into the folders.
    for (const fs::path& way : {root_, root_ / "xdg", root_ / "xdg/pulse"}) chmod(way.c_str(), 0711);
    // Connecting to a Unix socket needs write permission on it.
    chmod((root_ / "bus").c_str(), 0777);
  }
}

bool DesktopSession::start_x_server() {
  int display_pipe[2];
  if (pipe(display_pipe) != 0) return false;
  xvfb_ = fork();
  if (xvfb_ == 0) {
    close(display_pipe[0]);
    const int log = open((root_ / "xvfb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(log, 1);
    dup2(log, 2);
    // With -displayfd the server picks a free display number itself and writes it to the pipe once
    // it is up, so parallel sessions don't collide.
    exec_with({"Xvfb", "-displayfd", std::to_string(display_pipe[1]), "-screen", "0", "1280x800x24",
               "-nolisten", "tcp"},
              {"PATH=/usr/bin:/bin"});
  }
  // The parent's copy of the write end must go first, or read_line would never see end of file if
  // the server died early.
  close(display_pipe[1]);
  const std::string number = read_line(display_pipe[0]);
  close(display_pipe[0]);
  if (number.empty()) return false;
  // A line of "99" becomes the display ":99".
  display_ = ":" + number;
  return true;
}

void DesktopSession::start_bus() {
  int bus_pipe[2];
  if (pipe(bus_pipe) != 0) return;
  bus_ = fork();
  if (bus_ == 0) {
    close(bus_pipe[0]);
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + home().string()};
    // Services started by the bus inherit its environment, so without these two entries they get
    // neither the display nor the runtime folder from it.
    if (services_see_display_) {
      env.push_back("XDG_RUNTIME_DIR=" + (root_ / "xdg").string());
      if (!display_.empty()) env.push_back("DISPLAY=" + display_);
    }
    // The services it starts write to their own file, not to the test's output.
    const int log = open((root_ / "bus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(log, 1);
    dup2(log, 2);
    std::string config = "--session";
    // The stock session configuration is included first and the policy that admits every user is
    // added after it, because later rules override earlier ones.
    if (other_users_) {
      const fs::path file = root_ / "bus.conf";
      std::ofstream(file)
          << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>"
             "<include>/usr/share/dbus-1/session.conf</include>"
             "<policy context=\"default\"><allow user=\"*\"/></policy></busconfig>\n";
      config = "--config-file=" + file.string();
    }
    exec_with({"dbus-daemon", config, "--nofork", "--address=unix:path=" + (root_ / "bus").string(),
               "--print-address=" + std::to_string(bus_pipe[1])},
              env);
  }
  close(bus_pipe[1]);
  // Blocks until the daemon prints its address, which it does once it is listening; if it exits
  // first, the address stays empty.
  bus_address_ = read_line(bus_pipe[0]);
  close(bus_pipe[0]);
}

bool DesktopSession::start_sound_server() {
  const fs::path socket = root_ / "xdg/pulse/native";
  pulse_ = fork();
  if (pulse_ == 0) {
    const int log = open((root_ / "pulse.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(log, 1);
    dup2(log, 2);
    // With -n the default startup script is skipped, so just the two modules named here are
    // loaded; the negative idle time keeps the server alive without clients.
    exec_with({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
               other_users_ ? "--load=module-native-protocol-unix auth-anonymous=1"
                            : "--load=module-native-protocol-unix",
               "--load=module-null-sink sink_name=nullsink"},
              environment());
  }
  // The native protocol module creates its socket under XDG_RUNTIME_DIR, which environment() sets
  // to the xdg folder, so the file's appearance shows that the module has loaded.
  return wait_until([&] { return fs::exists(socket); }, std::chrono::seconds(20));
}

std::string DesktopSession::share_with(uid_t uid, gid_t gid) const {
  if (!other_users_) return "the desktop was not made for other users";
  std::error_code ignored;
  if (chown(home().c_str(), uid, gid) != 0) return home().string() + ": " + std::strerror(errno);
  struct stat home_stat {};
  stat(home().c_str(), &home_stat);
  for (auto entry = fs::recursive_directory_iterator(home(), ignored);
       entry != fs::recursive_directory_iterator(); entry.increment(ignored)) {
    // Not into what is mounted there (the document portal's file system).
    struct stat entry_stat {};
    // lstat and lchown act on a symbolic link itself, so a link in the home never changes the
    // owner of a target outside it. A different device number than the home's marks a mount.
    if (lstat(entry->path().c_str(), &entry_stat) != 0 || entry_stat.st_dev != home_stat.st_dev) {
      entry.disable_recursion_pending();
      continue;
    }
    if (lchown(entry->path().c_str(), uid, gid) != 0)
      return entry->path().string() + ": " + std::strerror(errno);
  }
  return "";
}

void DesktopSession::stop_sound_server() {
  stop(pulse_);
  // Makes a second stop, here or in the destructor, do nothing instead of signalling a process id
  // the system may have reused.
  pulse_ = -1;
}

DesktopSession::~DesktopSession() {
  // Clients go before what they may depend on: the sound server, then the bus, then the display.
  // Programs from spawn() are not tracked here; whoever started them must end and reap them.
  stop(pulse_);
  stop(bus_);
  stop(xvfb_);
  if (!root_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

std::vector<std::string> DesktopSession::environment(const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", home().string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"XDG_RUNTIME_DIR", (root_ / "xdg").string()},
      {"NO_AT_BRIDGE", "1"},
      {"LANG", "C.UTF-8"},
  };
  if (!display_.empty()) env["DISPLAY"] = display_;
  // Applied last, so a caller's value replaces a default: passing LANG=C leaves a single LANG
  // entry, not two.
  for (const auto& [key, value] : extra) env[key] = value;
  std::vector<std::string> lines;
  for (const auto& [key, value] : env) lines.push_back(key + "=" + value);
  return lines;
}

void DesktopSession::enter() const {
  // Removed instead of left alone, so that a display inherited from the surrounding session can't
  // be used by mistake.
  if (display_.empty()) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", display_.c_str(), 1);
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root_ / "xdg").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
}

pid_t DesktopSession::spawn(const std::vector<std::string>& argv, const std::string& output_name,
                            const std::map<std::string, std::string>& extra_env) const {
  // Everything the child needs is made before the fork: runs overlap on several threads, and a
  // child that allocated could wait for ever on an allocator lock another thread held at the fork.
  const auto env = environment(extra_env);
  // Points into `argv` and `env`, which stay alive until the fork; the child then works on its own
  // copy of that memory.
  const ExecLists lists(argv, env);
  const std::string out_path = (root_ / (output_name + ".out")).string();
  const std::string err_path = (root_ / (output_name + ".err")).string();
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    exec_lists(lists);
  }
  return pid;
}

std::pair<int, std::string> DesktopSession::run(const std::vector<std::string>& argv,
                                                const std::map<std::string, std::string>& extra_env) const {
  // Runs may overlap (one waits on a prompt while another looks for it).
  static std::atomic<int> counter = 0;
  // The counter is shared by all sessions in the process, so overlapping runs get different files,
  // such as run1.out and run2.out.
  const std::string name = "run" + std::to_string(++counter);
  const pid_t pid = spawn(argv, name, extra_env);
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal gives -1, and one that could not be executed gives 127. The output
  // is read after waitpid, when the program itself has finished writing.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(root_ / (name + ".out"))};
}

}  // namespace parlen::testing

/*
 * Gives each test a private home folder, runs an executable in it through the shell and collects
 * exit status, signal and both output streams. A run either blocks until the end or is started in
 * the background and handed back as an object that owns the process. Both ways build the same
 * command line and send output to the same two files under the root, so a later run overwrites
 * what an earlier one left. The folder goes with the home object, so a background process should
 * be finished before then.
 */
#include "tests/src/lib/headless/headless_home.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/file_text.h"

// POSIX leaves it to the program to declare this; start() hands it to posix_spawn.
extern char** environ;

namespace parlen::testing {

namespace fs = std::filesystem;

std::string shell_quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string slurp(const std::filesystem::path& path) {
  return parlen_test::file_text(path);
}

bool write_wav16(const fs::path& path, const std::vector<float>& samples) {
  std::ofstream f(path, std::ios::binary);
  // Writes the lowest bytes of v first, as WAV requires; bytes is 2 or 4 here.
  auto put = [&f](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  f.write("RIFF", 4);
  put(36 + data_bytes, 4);
  f.write("WAVEfmt ", 8);
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(16000, 4);
  put(32000, 4);
  put(2, 2);
  put(16, 2);
  f.write("data", 4);
  put(data_bytes, 4);
  for (float v : samples) {
    const float c = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
    put(static_cast<uint16_t>(static_cast<int16_t>(c * 32767.0f)), 2);
  }
  return static_cast<bool>(f);
}

HeadlessHome::HeadlessHome(const std::string& prefix)
    : root_(fs::temp_directory_path() / (prefix + std::to_string(std::random_device{}()))) {
  fs::create_directories(models());
  fs::create_directories(root_ / "home");
}

HeadlessHome::~HeadlessHome() {
  // With an error code remove_all reports failure without throwing a filesystem error, which would
  // end the program from a destructor.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

namespace {

// The shell words that run `binary` with the private folders and nothing else of this
// process's environment.
std::string headless_command(const fs::path& root, const std::string& binary, const std::string& arguments,
                             const std::string& environment, const fs::path& out, const fs::path& err) {
  // The extra environment comes after the folder variables, so it can replace one of them. It and
  // the arguments go in unquoted, to be split by the shell.
  return "env -i PATH=/usr/bin:/bin HOME=" + shell_quoted((root / "home").string()) +
         " XDG_DATA_HOME=" + shell_quoted((root / "xdg").string()) +
         " HF_HOME=" + shell_quoted((root / "hf").string()) + " " + environment + " " + shell_quoted(binary) +
         " " + arguments + " >" + shell_quoted(out.string()) + " 2>" + shell_quoted(err.string());
}

// Takes a raw wait status. The process must have ended by now, or the files may be read half
// written.
HeadlessOutcome outcome_of(int raw, const fs::path& out, const fs::path& err) {
  HeadlessOutcome o{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
  if (WIFSIGNALED(raw)) o.signal = WTERMSIG(raw);
  return o;
}

}  // namespace

HeadlessOutcome HeadlessHome::run(const std::string& binary, const std::string& arguments,
                                  const std::string& environment) const {
  const fs::path out = root_ / "stdout.txt";
  const fs::path err = root_ / "stderr.txt";
  const int raw = std::system(headless_command(root_, binary, arguments, environment, out, err).c_str());
  // The shell reports a child ended by a signal as status 128 + the signal.
  HeadlessOutcome o = outcome_of(raw, out, err);
  // A process killed by signal 9 arrives as 137, giving signal 9 while status stays 137. The range
  // covers signals 1 to 64; a plain exit with such a code looks the same.
  if (o.status > 128 && o.status < 128 + 65) o.signal = o.status - 128;
  return o;
}

// Returns at once, with null if the shell can't be spawned. The shell and env each replace
// themselves with the next program, so the pid stays the same throughout.
std::unique_ptr<RunningHeadless> HeadlessHome::start(const std::string& binary, const std::string& arguments,
                                                     const std::string& environment) const {
  const fs::path out = root_ / "stdout.txt";
  const fs::path err = root_ / "stderr.txt";
  // exec: the process waited for is parlen itself, so that its end and its signal are its own.
  std::string command = "exec " + headless_command(root_, binary, arguments, environment, out, err);
  std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), command.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so anything but 0 is a failure.
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return nullptr;
  return std::make_unique<RunningHeadless>(pid, out, err);
}

RunningHeadless::RunningHeadless(pid_t pid, fs::path out, fs::path err)
    : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

RunningHeadless::~RunningHeadless() {
  // After wait() the pid is -1 and there is nothing left to end. Otherwise the process is killed
  // and reaped, leaving no zombie.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// Can be called while the process runs; it then gives what has been written so far.
std::string RunningHeadless::err() const {
  return slurp(err_);
}

// Polls every 10 ms until the process ends or the limit passes. Meant to be called once, as it
// gives up the pid.
HeadlessOutcome RunningHeadless::wait(int limit_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  int raw = 0;
  while (::waitpid(pid_, &raw, WNOHANG) == 0) {
    // A process over its limit is killed and reaped, so its outcome has status -1 and the kill
    // signal.
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &raw, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Once reaped, the pid may be given to another process, so the destructor must not signal it.
  pid_ = -1;
  return outcome_of(raw, out_, err_);
}

}  // namespace parlen::testing

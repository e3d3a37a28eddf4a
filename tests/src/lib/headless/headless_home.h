#pragma once
// A private home for the real parlen executable run headless: HOME, XDG_DATA_HOME and HF_HOME
// under one temporary folder (removed with the object), the models folder parlen reads, and
// runs of the binary with nothing else in its environment (no session bus, no display).

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace parlen::testing {

// `text` as one word for the shell.
std::string shell_quoted(const std::string& text);
std::string slurp(const std::filesystem::path& path);
// 16 kHz mono 16-bit PCM.
bool write_wav16(const std::filesystem::path& path, const std::vector<float>& samples);

struct HeadlessOutcome {
  int status = -1;  // the exit status; -1 when the process did not exit
  std::string out;
  std::string err;
  int signal = 0;  // the signal that ended the process, 0 when it exited
};

// A run started and not yet waited for; ended (SIGKILL) and reaped when dropped.
class RunningHeadless {
 public:
  RunningHeadless(pid_t pid, std::filesystem::path out, std::filesystem::path err);
  ~RunningHeadless();
  RunningHeadless(const RunningHeadless&) = delete;
  RunningHeadless& operator=(const RunningHeadless&) = delete;

  // What the process has written to its standard error so far.
  std::string err() const;
  // Waits for the end, at most `limit_ms` (then the process is killed, and the outcome says so).
  HeadlessOutcome wait(int limit_ms);

 private:
  pid_t pid_;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

class HeadlessHome {
 public:
  // The folder's name starts with `prefix`.
  explicit HeadlessHome(const std::string& prefix);
  ~HeadlessHome();
  HeadlessHome(const HeadlessHome&) = delete;
  HeadlessHome& operator=(const HeadlessHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path models() const { return root_ / "xdg" / "com.parlen.desktop" / "models"; }

  // Runs `binary` with `arguments` (shell words, quoted by the caller) and, besides the private
  // folders, the `environment` given as NAME=value shell words.
  HeadlessOutcome run(const std::string& binary, const std::string& arguments,
                      const std::string& environment = "") const;
  // The same run started, for a test that acts while it goes on.
  std::unique_ptr<RunningHeadless> start(const std::string& binary, const std::string& arguments,
                                         const std::string& environment = "") const;

 private:
  std::filesystem::path root_;
};

}  // namespace parlen::testing

// The automatic thread count of a real run counts busy only the CPUs this process may use: a
// child pinned to a few CPUs runs a tiny model with n_threads 0 beside busy loops (separate
// processes, each pinned to one CPU), and the count the library chose for the run is its
// outcome. Programs on other CPUs leave every CPU of the set to the run, one on a CPU of the set
// takes that CPU, and a cgroup CPU quota caps the count.
//
// The machine may be shared, and the busy loops push other programs' tasks onto the set's CPUs.
// Where the test may make namespaces (as root), each case runs in a PID namespace of its own
// with its own /proc, where the busy loops are the only other programs the library can see
// (tasks of other PID namespaces are not seen). Elsewhere another program's task on a CPU of the
// set lowers a run's count, so the child runs up to a few times and reports the highest count it
// was given, never above the expected one.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/gigaam/gigaam_fixture.h"

namespace {

constexpr int kRuns = 12;

// The CPUs this test may use, in order.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  return out;
}

bool pin_to(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Processes that spin, one pinned to each CPU given, until the object goes; each is spinning on
// its CPU when the constructor returns.
class BusyLoops {
 public:
  explicit BusyLoops(const std::vector<int>& cpus) {
    int ready[2];
    if (pipe(ready) != 0) return;
    for (int cpu : cpus) {
      const pid_t pid = fork();
      if (pid == 0) {
        close(ready[0]);
        if (!pin_to({cpu})) _exit(1);
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
    close(ready[1]);
    size_t started = 0;
    char byte = 0;
    while (started < pids_.size() && read(ready[0], &byte, 1) == 1) ++started;
    close(ready[0]);
    ok_ = started == cpus.size();
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  bool ok() const { return ok_; }

 private:
  std::vector<pid_t> pids_;
  bool ok_ = false;
};

// The count of "compute threads: N for this run" in `log`, or 0.
int run_threads_said(const speech_test::LogCapture& log) {
  const std::string prefix = "compute threads: ";
  for (const speech_test::LogLine& line : log.lines()) {
    if (line.level != TRANSCRIBE_LOG_DEBUG || line.text.rfind(prefix, 0) != 0) continue;
    if (line.text.find("for this run") == std::string::npos) continue;
    return std::atoi(line.text.c_str() + prefix.size());
  }
  return 0;
}

// In a child pinned to `cpus` (joining the cgroup whose cgroup.procs is `cgroup_procs`, when
// given): the highest automatic count of up to kRuns runs of a tiny model, stopping at
// `expected`; -1 when the child could not run.
int child_run_threads(const std::vector<int>& cpus, int expected, const std::string& cgroup_procs = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!pin_to(cpus)) _exit(255);
    if (!cgroup_procs.empty()) {
      std::ofstream procs(cgroup_procs);
      procs << getpid() << '\n';
      procs.flush();
      if (!procs) _exit(254);
    }
    const speech_test::LoadedFixture l(
        "m.gguf", [](const std::string& p) { return gigaam_test::write_gguf(gigaam_test::TinyGigaam{}, p); },
        [](transcribe_session_params& p) { p.n_threads = 0; });
    if (l.status != TRANSCRIBE_OK) _exit(253);
    std::vector<float> audio(16000);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(static_cast<float>(i) * 0.0785f);
    int highest = 0;
    for (int run = 0; run < kRuns && highest < expected; ++run) {
      speech_test::LogCapture log;
      transcribe_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
      highest = std::max(highest, run_threads_said(log));
    }
    _exit(highest);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) >= 253) return -1;
  return WEXITSTATUS(status);
}

// The CPU set of the child (at most three CPUs and at least one fewer than this test may use)
// and the CPUs outside it.
struct Split {
  std::vector<int> inside;
  std::vector<int> outside;
};

Split split_cpus() {
  const std::vector<int> all = allowed_cpus();
  Split split;
  const size_t inside = all.size() <= 1 ? all.size() : std::min<size_t>(3, all.size() - 1);
  split.inside.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(inside));
  split.outside.assign(all.begin() + static_cast<std::ptrdiff_t>(inside), all.end());
  return split;
}

// `scenario`'s answer (0 to 252), computed in a PID namespace of its own with its own /proc
// where one can be made, otherwise in a child on this machine's; -1 when it could not run.
int isolated(const std::function<int()>& scenario) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(std::clamp(scenario(), 0, 255));
    const pid_t first = fork();
    if (first == 0) {
      if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) _exit(255);
      const int answer = scenario();
      _exit(answer < 0 ? 255 : answer);
    }
    int status = 0;
    if (first < 0 || waitpid(first, &status, 0) != first || !WIFEXITED(status)) _exit(255);
    _exit(WEXITSTATUS(status));
  }
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 252) return -1;
  return WEXITSTATUS(status);
}

TEST(BusyCores, ProgramsOnOtherCpusLeaveTheWholeSet) {
  const Split split = split_cpus();
  if (split.outside.empty()) GTEST_SKIP() << "one CPU: there is no CPU outside the child's set to keep busy";
  const int expected = static_cast<int>(split.inside.size());
  const int chosen = isolated([&] {
    const BusyLoops loops(split.outside);
    return loops.ok() ? child_run_threads(split.inside, expected) : -1;
  });
  EXPECT_EQ(chosen, expected) << split.outside.size() << " busy loops outside a set of " << expected
                              << " CPUs";
}

TEST(BusyCores, AProgramOnACpuOfTheSetTakesIt) {
  const Split split = split_cpus();
  if (split.inside.size() < 2) GTEST_SKIP() << "a set of one CPU has no count below 1 to take";
  // The other CPUs are kept busy too: only the one in the set counts.
  std::vector<int> busy = split.outside;
  busy.push_back(split.inside.back());
  const int expected = static_cast<int>(split.inside.size()) - 1;
  const int chosen = isolated([&] {
    const BusyLoops loops(busy);
    return loops.ok() ? child_run_threads(split.inside, expected) : -1;
  });
  EXPECT_EQ(chosen, expected) << "one busy loop in a set of " << split.inside.size() << " CPUs, "
                              << split.outside.size() << " outside";
}

// A cgroup made for the test at the top of the hierarchy, with a CPU quota of `cpus` CPUs and a
// half; removed with the object. Either a v1 cpu controller's or a v2 one with the cpu controller.
class QuotaCgroup {
 public:
  explicit QuotaCgroup(int cpus) {
    const std::string quota = std::to_string(cpus * 100000 + 50000);
    namespace fs = std::filesystem;
    const std::string name = "parlen_quota_test_" + std::to_string(getpid());
    for (const char* base : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
      std::error_code ec;
      if (!fs::exists(fs::path(base) / "cpu.cfs_quota_us", ec)) continue;
      if (try_make(fs::path(base) / name, "cpu.cfs_period_us", "100000") &&
          write(dir_ / "cpu.cfs_quota_us", quota))
        return;
      remove();
    }
    for (const char* base : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
      std::error_code ec;
      if (!fs::exists(fs::path(base) / "cgroup.subtree_control", ec)) continue;
      // The cpu controller is handed to the children of the top: a no-op where it already is.
      write(fs::path(base) / "cgroup.subtree_control", "+cpu");
      if (try_make(fs::path(base) / name, "cpu.max", quota + " 100000")) return;
      remove();
    }
    why_ = "no cgroup with a CPU quota can be made here (no writable cpu controller)";
  }
  ~QuotaCgroup() { remove(); }
  QuotaCgroup(const QuotaCgroup&) = delete;
  QuotaCgroup& operator=(const QuotaCgroup&) = delete;

  bool ok() const { return why_.empty() && !dir_.empty(); }
  const std::string& why() const { return why_; }
  std::string procs() const { return (dir_ / "cgroup.procs").string(); }

 private:
  static bool write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text << '\n';
    out.flush();
    return static_cast<bool>(out);
  }
  bool try_make(const std::filesystem::path& dir, const char* file, const std::string& text) {
    if (mkdir(dir.c_str(), 0755) != 0) return false;
    dir_ = dir;
    return write(dir / file, text);
  }
  void remove() {
    if (!dir_.empty()) rmdir(dir_.c_str());
    dir_.clear();
  }

  std::filesystem::path dir_;
  std::string why_;
};

TEST(BusyCores, ACgroupQuotaCapsTheCount) {
  const Split split = split_cpus();
  if (split.inside.size() < 2) GTEST_SKIP() << "a set of one CPU is below any quota's cap already";
  // One CPU fewer than the set, and a half, rounds down to one fewer, however many are idle.
  const int expected = static_cast<int>(split.inside.size()) - 1;
  const QuotaCgroup cgroup(expected);
  if (!cgroup.ok()) GTEST_SKIP() << cgroup.why();
  EXPECT_EQ(isolated([&] { return child_run_threads(split.inside, expected, cgroup.procs()); }), expected);
}

}  // namespace

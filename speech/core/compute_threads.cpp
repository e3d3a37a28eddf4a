#include "speech/core/compute_threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "speech/core/cpu_quota.h"
#include "speech/core/log.h"

namespace transcribe {
namespace {

constexpr int kSleepingStepCap = 4;
// The bytes one thread streams from memory (about 14 GB/s) while a step's barrier waits for
// one more thread. Sleeping threads are woken at every barrier, about 27 us each. Spinning ones
// cost 0.6 us at a barrier of evenly split nodes, but a real step's nodes end unevenly, and
// threads that outlast their spin sleep anyway: on a shared 15-core machine with half its
// cores busy, canary's step (370 KiB a node) computed fastest on 2 threads and moonshine's
// (83 KiB a node) on 1, 4 threads taking two to four times as long (docs/benchmarks.md).
constexpr double kSpinningBarrierBytes = 96.0 * 1024.0;
constexpr double kSleepingBarrierBytes = 384.0 * 1024.0;
// By that model two threads beat one once a node streams twice a barrier's bytes; below a
// quarter of them the steps are not measured (two threads would need barriers eight times
// cheaper): a tiny model's step stays on one thread without spending steps to learn it.
constexpr double kMeasuredShareOfBarrier = 0.25;

double barrier_bytes(bool threads_sleep) {
  return threads_sleep ? kSleepingBarrierBytes : kSpinningBarrierBytes;
}

// One number of /proc text after any blanks; std::from_chars reads the C form whatever the
// locale, where strtod under a comma-decimal LC_NUMERIC stops at the point.
template <class T>
bool read_number(const char*& p, const char* end, T& value) {
  while (p < end && *p == ' ') ++p;
  const auto [next, ec] = std::from_chars(p, end, value);
  if (ec != std::errc() || next == p) return false;
  p = next;
  return true;
}

}  // namespace

char state_from_task_stat(const char* text) {
  if (text == nullptr) return 0;
  const char* close = std::strrchr(text, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0') return 0;
  return close[2];
}

int processor_from_task_stat(const char* text) {
  if (state_from_task_stat(text) == 0) return -1;
  // Field 3 is the state, right after the command; field 39 lies 36 blanks further.
  const char* p = std::strrchr(text, ')') + 3;
  const char* end = text + std::strlen(text);
  for (int blanks = 0; blanks < 36; ++p) {
    if (p >= end) return -1;
    if (*p == ' ') ++blanks;
  }
  long cpu = -1;
  const char* q = p;
  if (!read_number(q, end, cpu) || cpu < 0 || cpu >= CPU_SETSIZE) return -1;
  return static_cast<int>(cpu);
}

namespace {

// The whole small file `name` under the directory `dir` (at most `size` - 1 bytes), or -1.
long read_small_file_at(int dir, const char* name, char* text, size_t size) {
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = read(fd, text, size - 1);
  close(fd);
  if (n < 0) return -1;
  text[n] = '\0';
  return static_cast<long>(n);
}

bool is_number(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// Calls `task(tid, stat_line)` for every thread listed in the task directory `task_dir` (a
// /proc/<pid>/task, relative to `dir`).
template <class Task>
void for_each_task_stat(int dir, const char* task_dir, const Task& task) {
  const int tasks_fd = openat(dir, task_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks_fd < 0) return;
  DIR* tasks = fdopendir(tasks_fd);
  if (tasks == nullptr) {
    close(tasks_fd);
    return;
  }
  while (const dirent* entry = readdir(tasks)) {
    if (!is_number(entry->d_name)) continue;
    char path[300];
    std::strcpy(path, entry->d_name);
    std::strcat(path, "/stat");
    char text[1024];
    if (read_small_file_at(tasks_fd, path, text, sizeof text) > 0) task(entry->d_name, text);
  }
  closedir(tasks);
}

// The thread count of a process's stat line (field 20), or 0.
long threads_of_process_stat(const char* text) {
  if (state_from_task_stat(text) == 0) return 0;
  const char* p = std::strrchr(text, ')') + 3;
  const char* end = text + std::strlen(text);
  for (int blanks = 0; blanks < 17; ++p) {
    if (p >= end) return 0;
    if (*p == ' ') ++blanks;
  }
  long threads = 0;
  return read_number(p, end, threads) ? threads : 0;
}

// The CPUs of `mask` on which a task of another process is runnable, and this process's own
// runnable threads besides the calling one. A process of one thread is read from its own stat
// line, which then is its thread's (most processes; each file read costs a few system calls);
// the threads of the others from their /proc/<pid>/task/<tid>/stat.
void count_runnable(const cpu_set_t& mask, CoreUse& use) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  const int proc_fd = dirfd(proc);
  const long self = static_cast<long>(getpid());
  const std::string self_tid = std::to_string(gettid());
  cpu_set_t busy;
  CPU_ZERO(&busy);
  const auto other_task = [&](const char* text) {
    if (state_from_task_stat(text) != 'R') return;
    const int cpu = processor_from_task_stat(text);
    if (cpu >= 0 && CPU_ISSET(cpu, &mask)) CPU_SET(cpu, &busy);
  };
  while (const dirent* entry = readdir(proc)) {
    if (!is_number(entry->d_name)) continue;
    char path[300];
    std::strcpy(path, entry->d_name);
    std::strcat(path, "/task");
    if (std::strtol(entry->d_name, nullptr, 10) == self) {
      for_each_task_stat(proc_fd, path, [&](const char* tid, const char* text) {
        use.own_running += self_tid != tid && state_from_task_stat(text) == 'R';
      });
      continue;
    }
    char stat_path[300];
    std::strcpy(stat_path, entry->d_name);
    std::strcat(stat_path, "/stat");
    char text[1024];
    if (read_small_file_at(proc_fd, stat_path, text, sizeof text) <= 0) continue;
    if (threads_of_process_stat(text) == 1) {
      other_task(text);
    } else {
      for_each_task_stat(proc_fd, path, [&](const char*, const char* line) { other_task(line); });
    }
  }
  closedir(proc);
  use.others_running = CPU_COUNT(&busy);
}

}  // namespace

CoreUse read_core_use() {
  CoreUse use;
  const unsigned hardware = std::thread::hardware_concurrency();
  use.cpus = hardware < 1 ? 1 : static_cast<int>(hardware);
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) >= 1) {
    use.cpus = CPU_COUNT(&mask);
    count_runnable(mask, use);
  }
  use.quota_cpus = cgroup_cpu_quota();
  const std::string quota =
      use.quota_cpus > 0 ? std::to_string(use.quota_cpus) + " CPUs" : std::string("none");
  log_printf(
      TRANSCRIBE_LOG_DEBUG,
      "core use: %d CPUs in this process's set, %d of them busy with other programs' tasks, %d runnable "
      "threads of this program's own besides this one (not counted busy), CPU quota %s",
      use.cpus, use.others_running, use.own_running, quota.c_str());
  return use;
}

int idle_cores(const CoreUse& use) {
  int n = std::max(1, use.cpus - std::max(0, use.others_running));
  if (use.quota_cpus > 0) n = std::min(n, use.quota_cpus);
  return n;
}

bool compute_threads_sleep() {
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  const char* spin = std::getenv("GOMP_SPINCOUNT");
  if (policy != nullptr && (std::strcmp(policy, "passive") == 0 || std::strcmp(policy, "PASSIVE") == 0))
    return true;
  return spin != nullptr && std::strcmp(spin, "0") == 0;
}

int automatic_threads(const CoreUse& use, GraphSize size, bool threads_sleep, int cap) {
  int n = std::min(idle_cores(use), std::max(1, cap));
  if (size == GraphSize::step && threads_sleep) n = std::min(n, kSleepingStepCap);
  return n;
}

int step_threads(const StepWork& work, bool threads_sleep, int cap) {
  if (work.nodes < 1) return 1;
  const double per_node = work.weight_bytes / static_cast<double>(work.nodes);
  const double best = std::sqrt(per_node / barrier_bytes(threads_sleep));
  const int n = best < 1.0 ? 1 : static_cast<int>(std::lround(best));
  return std::clamp(n, 1, std::max(1, cap));
}

bool step_threads_measured(const StepWork& work, bool threads_sleep) {
  const double per_node = work.nodes < 1 ? 0.0 : work.weight_bytes / static_cast<double>(work.nodes);
  return per_node >= kMeasuredShareOfBarrier * barrier_bytes(threads_sleep);
}

}  // namespace transcribe

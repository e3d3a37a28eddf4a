#include "speech/core/compute_threads.h"

#include <dirent.h>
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

// The whole small /proc file at `path` (at most `size` - 1 bytes), or -1.
long read_small_file(const char* path, char* text, size_t size) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  const size_t n = std::fread(text, 1, size - 1, f);
  std::fclose(f);
  text[n] = '\0';
  return static_cast<long>(n);
}

}  // namespace

bool runnable_from_loadavg(const char* text, int& runnable) {
  if (text == nullptr) return false;
  const char* p = text;
  const char* end = text + std::strlen(text);
  double ignored = 0.0;
  for (int i = 0; i < 3; ++i) {
    if (!read_number(p, end, ignored)) return false;
  }
  long value = 0;
  if (!read_number(p, end, value) || p == end || *p != '/' || value < 0) return false;
  runnable = static_cast<int>(value);
  return true;
}

char state_from_task_stat(const char* text) {
  if (text == nullptr) return 0;
  const char* close = std::strrchr(text, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0') return 0;
  return close[2];
}

int own_runnable_threads() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  const long self = static_cast<long>(gettid());
  int runnable = 0;
  while (const dirent* entry = readdir(tasks)) {
    long tid = 0;
    const char* name = entry->d_name;
    const char* name_end = name + std::strlen(name);
    const auto [next, ec] = std::from_chars(name, name_end, tid);
    if (ec != std::errc() || next != name_end || tid == self) continue;
    const std::string path = std::string("/proc/self/task/") + name + "/stat";
    char text[512];
    if (read_small_file(path.c_str(), text, sizeof text) > 0 && state_from_task_stat(text) == 'R') ++runnable;
  }
  closedir(tasks);
  return runnable;
}

CoreUse read_core_use() {
  CoreUse use;
  const unsigned hardware = std::thread::hardware_concurrency();
  use.cpus = hardware < 1 ? 1 : static_cast<int>(hardware);
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 1) use.cpus = CPU_COUNT(&set);
  char text[128];
  int runnable = 0;
  if (read_small_file("/proc/loadavg", text, sizeof text) > 0 && runnable_from_loadavg(text, runnable)) {
    // The two readings are a moment apart: threads of ours that became runnable in between
    // are not more than the runnable tasks counted.
    use.own_running = std::min(own_runnable_threads(), std::max(0, runnable - 1));
    use.others_running = std::max(0, runnable - 1 - use.own_running);
    log_printf(TRANSCRIBE_LOG_DEBUG,
               "core use: %d runnable besides this thread, %d of them this program's own (not counted busy), "
               "%d cores usable",
               std::max(0, runnable - 1), use.own_running, use.cpus);
  }
  return use;
}

bool compute_threads_sleep() {
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  const char* spin = std::getenv("GOMP_SPINCOUNT");
  if (policy != nullptr && (std::strcmp(policy, "passive") == 0 || std::strcmp(policy, "PASSIVE") == 0))
    return true;
  return spin != nullptr && std::strcmp(spin, "0") == 0;
}

int automatic_threads(const CoreUse& use, GraphSize size, bool threads_sleep, int cap) {
  int n = std::max(1, use.cpus - std::max(0, use.others_running));
  n = std::min(n, std::max(1, cap));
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

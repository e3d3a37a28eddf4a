#include "speech/core/compute_threads.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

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

bool read_field(const char*& p, double& value) {
  char* end = nullptr;
  value = std::strtod(p, &end);
  if (end == p) return false;
  p = end;
  return true;
}

}  // namespace

bool runnable_from_loadavg(const char* text, int& runnable) {
  if (text == nullptr) return false;
  const char* p = text;
  double ignored = 0.0;
  for (int i = 0; i < 3; ++i) {
    if (!read_field(p, ignored)) return false;
  }
  while (*p == ' ') ++p;
  char* end = nullptr;
  const long value = std::strtol(p, &end, 10);
  if (end == p || *end != '/' || value < 0) return false;
  runnable = static_cast<int>(value);
  return true;
}

CoreUse read_core_use() {
  CoreUse use;
  const unsigned hardware = std::thread::hardware_concurrency();
  use.cpus = hardware < 1 ? 1 : static_cast<int>(hardware);
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 1) use.cpus = CPU_COUNT(&set);
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char text[128] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    int runnable = 0;
    if (runnable_from_loadavg(text, runnable)) use.others_running = std::max(0, runnable - 1);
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

// What the automatic thread count costs a run's start: read_core_use (the affinity mask, every
// task's stat line, the cgroup quota) timed with this program's threads making the machine's
// thread total at least the count asked (2,000 by default; the threads sleep in a child process,
// as other programs' threads would).
//
//   core_use_bench [threads on the machine] [readings]
//
// Prints the threads found on the machine, the load averages before and after, and the median
// and slowest reading.
#include <dirent.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "speech/core/compute_threads.h"
#include "speech/include/transcribe.h"

namespace {

int threads_on_the_machine() {
  int threads = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string tasks_path = std::string("/proc/") + entry->d_name + "/task";
    DIR* tasks = opendir(tasks_path.c_str());
    if (tasks == nullptr) continue;
    while (const dirent* task = readdir(tasks)) threads += task->d_name[0] >= '0' && task->d_name[0] <= '9';
    closedir(tasks);
  }
  closedir(proc);
  return threads;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string text;
  std::getline(in, text);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int wanted = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int readings = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  transcribe_log_set(nullptr, nullptr);
  const int extra = std::max(0, wanted - threads_on_the_machine());
  int ready[2];
  int quit[2];
  if (pipe(ready) != 0 || pipe(quit) != 0) return 1;
  const pid_t sleepers = fork();
  if (sleepers == 0) {
    close(quit[1]);
    // The sleepers wait on the quit pipe; the child's main thread says when all are started.
    std::vector<std::thread> threads;
    for (int i = 0; i < extra; ++i)
      threads.emplace_back([&] {
        char byte = 0;
        while (read(quit[0], &byte, 1) < 0) {
        }
      });
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    for (auto& t : threads) t.join();
    _exit(0);
  }
  char byte = 0;
  if (sleepers < 0 || read(ready[0], &byte, 1) != 1) return 1;
  std::printf("load before: %s\n", load_average().c_str());
  std::printf("threads on the machine: %d (%d of them the sleepers' process)\n", threads_on_the_machine(),
              extra);
  std::vector<double> ms;
  std::vector<double> cpu_ms;
  transcribe::CoreUse use;
  for (int i = 0; i < readings; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_ms();
    use = transcribe::read_core_use();
    cpu_ms.push_back(thread_cpu_ms() - cpu_start);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  close(quit[1]);
  waitpid(sleepers, nullptr, 0);
  std::sort(ms.begin(), ms.end());
  std::sort(cpu_ms.begin(), cpu_ms.end());
  std::printf(
      "read_core_use: median %.2f ms, slowest %.2f ms of %d readings; CPU time median %.2f ms (%d CPUs in "
      "the "
      "set, %d busy, quota %d)\n",
      ms[ms.size() / 2], ms.back(), readings, cpu_ms[cpu_ms.size() / 2], use.cpus, use.others_running,
      use.quota_cpus);
  std::printf("load after: %s\n", load_average().c_str());
  return 0;
}

#include "compute_wait_machine.h"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace transcribe::startup {

namespace {

// The cores this process may run on, as libgomp counts them.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return CPU_COUNT(&set);
}

bool read_busy_cores(double& busy) {
  char text[128] = {};
  const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  return n > 0 && busy_cores_from_loadavg(text, busy);
}

}  // namespace

// The runnable count is an instant: a few readings a millisecond apart, the least of them, so
// that a task passing by does not put the program's threads to sleep for its whole life, while
// a machine that is really busy stays busy in every reading. An unreadable /proc counts as a
// busy machine: sleeping is the wait that never collapses.
ComputeWait machine_compute_wait() {
  constexpr int kReadings = 3;
  double least = 0.0;
  for (int i = 0; i < kReadings; ++i) {
    if (i > 0) {
      const timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
    }
    double busy = 0.0;
    if (!read_busy_cores(busy)) return kSleepingWait;
    least = i == 0 || busy < least ? busy : least;
  }
  return choose_compute_wait(least, usable_cpus());
}

}  // namespace transcribe::startup

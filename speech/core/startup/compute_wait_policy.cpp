// Compiled into every program that links the speech library (an interface source of the
// library's targets), never into the library itself.
//
// ggml computes on OpenMP threads, and between the steps of a graph they wait at a barrier.
// libgomp's default wait is a long spin, which on a busy desktop burns the cores other
// programs need and, with more runnable threads than cores, stalls each step for the
// threads the kernel has not scheduled: a one-second transcription took minutes beside a
// compiler. Sleeping at once keeps a run's slowdown in proportion to the load, but on an
// idle machine it makes every step of a token's small graph pay for putting the threads to
// sleep and waking them. So the program looks at the machine as it starts: with at least
// half the cores idle right then, waiting threads spin a few milliseconds before they sleep;
// otherwise they sleep at once (compute_wait_choice.h).
//
// OpenBLAS, which the library calls on the calling thread only, would start a worker per core
// as it loads, and those workers spin in sched_yield for about a tenth of a second before they
// sleep: a run started within it (a --transcribe-file run, right after its model loaded)
// counted them as busy cores and took one thread where eight were idle. So the program also
// starts with OPENBLAS_NUM_THREADS=1 unless the user set it: OpenBLAS then makes no workers.
//
// libgomp reads its wait policy once, in its own constructor, from the environment the
// process started with, and OpenBLAS its thread count: neither the library nor the program
// can change them afterwards (setenv in a pre-initialiser is undone when the C library
// starts). So a program started without the user's own choice of either executes itself
// once more, before any library has started, with the chosen settings in its environment,
// from its own file so that it keeps its name. (The desktop program's own `parlen` loads the
// library with dlopen and sets the same entries before it, compute_wait_environment.h.)

#include <unistd.h>

#include <cstring>

#include "compute_wait_machine.h"

namespace {

constexpr int kMaxEnvironment = 4096;

bool names(const char* entry, const char* name) {
  const size_t n = std::strlen(name);
  return std::strncmp(entry, name, n) == 0 && entry[n] == '=';
}

void choose_compute_wait_policy(int, char** argv, char** envp) {
  if (argv == nullptr || envp == nullptr) return;
  int count = 0;
  bool wait_chosen = false;
  bool blas_chosen = false;
  for (; envp[count] != nullptr; ++count) {
    if (names(envp[count], "OMP_WAIT_POLICY") || names(envp[count], "GOMP_SPINCOUNT")) wait_chosen = true;
    if (names(envp[count], "OPENBLAS_NUM_THREADS")) blas_chosen = true;
  }
  if ((wait_chosen && blas_chosen) || count > kMaxEnvironment) return;
  const char* environment[kMaxEnvironment + 4];
  int used = 0;
  for (; used < count; ++used) environment[used] = envp[used];
  if (!wait_chosen) {
    const transcribe::startup::ComputeWait wait = transcribe::startup::machine_compute_wait();
    if (wait.policy != nullptr) environment[used++] = wait.policy;
    environment[used++] = wait.spin_count;
  }
  if (!blas_chosen) environment[used++] = "OPENBLAS_NUM_THREADS=1";
  environment[used] = nullptr;
  // The program's own path, not /proc/self/exe: the kernel names a process after the file it
  // executes, and a process named "exe" is not found by `pgrep parlen` or a task manager.
  // /proc/self/exe stays the fallback when the path cannot be read or no longer executes (a
  // program file replaced or deleted while it ran). Returns only on failure (no /proc, say);
  // the program then runs with libgomp's default.
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length > 0) {
    path[length] = '\0';
    execve(path, argv, const_cast<char* const*>(environment));
  }
  execve("/proc/self/exe", argv, const_cast<char* const*>(environment));
}

}  // namespace

__attribute__((section(".preinit_array"),
               used)) static void (*const compute_wait_policy_preinit)(int, char**,
                                                                       char**) = choose_compute_wait_policy;

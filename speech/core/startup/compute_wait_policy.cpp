// Compiled into every program that links the speech library (an interface source of the
// library's targets), never into the library itself.
//
// ggml computes on OpenMP threads, and between the steps of a graph they wait at a barrier.
// libgomp's default wait is a long spin, which on a busy desktop burns the cores other
// programs need and, with more runnable threads than cores, stalls each step for the
// threads the kernel has not scheduled: a one-second transcription took minutes beside a
// compiler. Sleeping at once keeps a run's slowdown in proportion to the load.
//
// libgomp reads its wait policy once, in its own constructor, from the environment the
// process started with: neither the library nor the program can change it afterwards
// (setenv in a pre-initialiser is undone when the C library starts). So a program started
// without a policy of the user's own executes itself once more, before any library has
// started, with the sleeping policy in its environment.

#include <unistd.h>

#include <cstring>

namespace {

constexpr const char* kWaitPolicy = "OMP_WAIT_POLICY=passive";
constexpr const char* kSpinCount = "GOMP_SPINCOUNT=0";
constexpr int kMaxEnvironment = 4096;

bool names(const char* entry, const char* name) {
  const size_t n = std::strlen(name);
  return std::strncmp(entry, name, n) == 0 && entry[n] == '=';
}

void choose_compute_wait_policy(int, char** argv, char** envp) {
  if (argv == nullptr || envp == nullptr) return;
  int count = 0;
  for (; envp[count] != nullptr; ++count) {
    if (names(envp[count], "OMP_WAIT_POLICY") || names(envp[count], "GOMP_SPINCOUNT")) return;
  }
  if (count > kMaxEnvironment) return;
  const char* environment[kMaxEnvironment + 3];
  for (int i = 0; i < count; ++i) environment[i] = envp[i];
  environment[count] = kWaitPolicy;
  environment[count + 1] = kSpinCount;
  environment[count + 2] = nullptr;
  // Returns only on failure (no /proc, say); the program then runs with libgomp's default.
  execve("/proc/self/exe", argv, const_cast<char* const*>(environment));
}

}  // namespace

__attribute__((section(".preinit_array"),
               used)) static void (*const compute_wait_policy_preinit)(int, char**,
                                                                       char**) = choose_compute_wait_policy;

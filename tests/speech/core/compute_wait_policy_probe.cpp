// Prints the compute settings this program runs with, as the speech library's programs start,
// and how many threads it holds on entering main: "<OMP_WAIT_POLICY> <GOMP_SPINCOUNT>
// <OPENBLAS_NUM_THREADS> <threads>", "-" for an unset variable. It calls OpenBLAS, as the
// library's programs do, so that OpenBLAS is loaded and starts whatever workers it starts.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>

extern "C" int openblas_get_num_threads(void);

namespace {

const char* shown(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "-";
}

int threads_now() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int n = 0;
  while (const dirent* entry = readdir(tasks)) n += entry->d_name[0] != '.';
  closedir(tasks);
  return n;
}

}  // namespace

int main() {
  const int threads = threads_now();
  std::printf("%s %s %s %d\n", shown("OMP_WAIT_POLICY"), shown("GOMP_SPINCOUNT"),
              shown("OPENBLAS_NUM_THREADS"), threads);
  return openblas_get_num_threads() >= 1 ? 0 : 1;
}

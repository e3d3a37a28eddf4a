// Prints the compute settings this program runs with, as the speech library's programs start,
// and how many threads it holds on entering main: "<OMP_WAIT_POLICY> <GOMP_SPINCOUNT>
// <OPENBLAS_NUM_THREADS> <threads>", "-" for an unset variable. It calls OpenBLAS, as the
// library's programs do, so that OpenBLAS is loaded and starts whatever workers it starts.
// With the argument "name" it prints the name the kernel gives the process instead.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "name") == 0) {
    FILE* comm = std::fopen("/proc/self/comm", "r");
    char name[64] = {};
    if (comm == nullptr || std::fgets(name, sizeof name, comm) == nullptr) return 1;
    std::fclose(comm);
    std::fputs(name, stdout);
    return 0;
  }
  const int threads = threads_now();
  std::printf("%s %s %s %d\n", shown("OMP_WAIT_POLICY"), shown("GOMP_SPINCOUNT"),
              shown("OPENBLAS_NUM_THREADS"), threads);
  return openblas_get_num_threads() >= 1 ? 0 : 1;
}

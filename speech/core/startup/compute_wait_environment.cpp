#include "compute_wait_environment.h"

#include <cstdlib>

#include "compute_wait_machine.h"

namespace transcribe::startup {

namespace {

// "NAME=value" into the environment; the entries are string literals, which putenv may keep.
void put(const char* entry) {
  putenv(const_cast<char*>(entry));
}

}  // namespace

void choose_compute_wait_in_environment() {
  const bool wait_chosen =
      std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr;
  if (!wait_chosen) {
    const ComputeWait wait = machine_compute_wait();
    if (wait.policy != nullptr) put(wait.policy);
    put(wait.spin_count);
  }
  if (std::getenv("OPENBLAS_NUM_THREADS") == nullptr) put("OPENBLAS_NUM_THREADS=1");
}

}  // namespace transcribe::startup

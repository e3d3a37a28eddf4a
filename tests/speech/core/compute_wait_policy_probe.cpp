// Prints the OpenMP wait settings this program runs with, as the speech library's
// programs start: "<OMP_WAIT_POLICY> <GOMP_SPINCOUNT>", "-" for an unset one.
#include <cstdio>
#include <cstdlib>

int main() {
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  const char* spin = std::getenv("GOMP_SPINCOUNT");
  std::printf("%s %s\n", policy != nullptr ? policy : "-", spin != nullptr ? spin : "-");
  return 0;
}

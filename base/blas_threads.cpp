#include "base/blas_threads.h"

#include <cstdlib>
#include <mutex>

// OpenBLAS's thread-count switch, declared here rather than through cblas.h: the cblas.h on
// the include path is not always OpenBLAS's own.
extern "C" void openblas_set_num_threads(int num_threads);

namespace parlen {

void keep_blas_on_calling_thread() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("OPENBLAS_NUM_THREADS") == nullptr) openblas_set_num_threads(1);
  });
}

}  // namespace parlen

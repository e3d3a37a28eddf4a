#include "base/blas_threads.h"

#include <gtest/gtest.h>

#include <cstdlib>

extern "C" int openblas_get_num_threads(void);
extern "C" void openblas_set_num_threads(int num_threads);

namespace parlen {
namespace {

// Each case runs in a fresh process: the choice is made once per process. OpenBLAS reads
// OPENBLAS_NUM_THREADS when it starts, so the user's count is both set in the environment and
// applied before the call, as it would be at start.
TEST(BlasThreads, CallingThreadUnlessTheUserSetsACount) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* user_count;
    int expected;
  };
  for (const Case c : {Case{nullptr, 1}, Case{"2", 2}}) {
    EXPECT_EXIT(
        {
          if (c.user_count != nullptr) {
            setenv("OPENBLAS_NUM_THREADS", c.user_count, 1);
            openblas_set_num_threads(std::atoi(c.user_count));
          } else {
            unsetenv("OPENBLAS_NUM_THREADS");
          }
          keep_blas_on_calling_thread();
          keep_blas_on_calling_thread();
          std::exit(openblas_get_num_threads() == c.expected ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << (c.user_count != nullptr ? c.user_count : "unset");
  }
}

}  // namespace
}  // namespace parlen

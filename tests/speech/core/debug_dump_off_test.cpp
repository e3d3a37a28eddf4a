// With TRANSCRIBE_DUMP_DIR empty, dumping stays off and prints nothing.

#include <gtest/gtest.h>

#include <cstdlib>

#include "speech/core/debug_dump.h"

TEST(DebugDumpOffTest, EmptyDirectoryLeavesDumpingOff) {
  ::setenv("TRANSCRIBE_DUMP_DIR", "", 1);
  // Capture begins before the first call, so the empty string expected at the end covers all
  // three: initialising, asking whether dumping is on, and a dump made while it is off.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(transcribe::debug_dump_init());
  EXPECT_FALSE(transcribe::debug_dump_enabled());
  const float data[1] = {1};
  const int64_t shape[1] = {1};
  transcribe::dump_host_f32("x", data, 1, shape, 1, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ::unsetenv("TRANSCRIBE_DUMP_DIR");
}

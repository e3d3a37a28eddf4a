/*
 * Sends real signals to the test process and reads them back through SignalWatch. They have to be
 * blocked first, or their default action would end the process.
 */
#include "src/signal_handle/signal_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace parlen {
namespace {

// Before main: the signals must be blocked in every thread, gtest's included.
const bool kBlocked = [] {
  block_remote_signals();
  return true;
}();

TEST(SignalWatch, SignalsPendingTogetherComeAsOneOrderedBatchEachOnce) {
  ASSERT_TRUE(kBlocked);
  auto watch = SignalWatch::create();
  ASSERT_TRUE(watch);
  // SIGUSR1 is sent twice but comes once, because a pending standard signal is not queued again.
  kill(getpid(), SIGUSR2);
  kill(getpid(), SIGUSR1);
  kill(getpid(), SIGUSR1);
  auto batch = (*watch)->wait_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, (std::vector<int>{SIGUSR1, SIGUSR2}));
}

TEST(SignalWatch, CloseEndsAWaitInProgress) {
  auto watch = SignalWatch::create();
  ASSERT_TRUE(watch);
  // Close may come before or during the wait; both must end it without a batch.
  std::thread closer([&] { (*watch)->close(); });
  EXPECT_FALSE((*watch)->wait_batch());
  closer.join();
}

}  // namespace
}  // namespace parlen

/*
 * Pins down the contracts of the compute helpers: how a requested thread count is resolved, how
 * parallel_for reports failure, and how batches and length masks are laid out. Expected thread
 * counts are derived from the running machine, so the tests hold on different core counts.
 */
#include "speech/core/compute_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace transcribe {
namespace {

// hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
int hardware() {
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

TEST(ComputeRunnerTest, ResolveThreads) {
  EXPECT_EQ(resolve_n_threads(0), hardware());
  EXPECT_EQ(resolve_n_threads(1000), hardware());
  EXPECT_EQ(resolve_n_threads(1), 1);
  if (hardware() >= 2) {
    EXPECT_EQ(resolve_n_threads(2), 2);
  }
  // Zero asks for the automatic count, here capped at 8; a null scheduler still gets an answer.
  EXPECT_EQ(sched_set_n_threads(nullptr, 0), std::min(hardware(), 8));
  EXPECT_EQ(sched_set_n_threads(nullptr, 3), 3);
}

TEST(ComputeRunnerTest, ParallelForEmptyRunsNothing) {
  int calls = 0;
  EXPECT_TRUE(parallel_for(0, 4, [&](int) { return ++calls, true; }));
  EXPECT_EQ(calls, 0);
}

TEST(ComputeRunnerTest, ParallelForUsesAtMostNThreadsAndRunsEveryIndex) {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::set<int> seen;
  EXPECT_TRUE(parallel_for(3, 8, [&](int i) {
    // The callback runs on several threads at once, and std::set is not synchronised.
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
    seen.insert(i);
    return true;
  }));
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2}));
  EXPECT_LE(threads.size(), 3u);
}

TEST(ComputeRunnerTest, ParallelForFailureDoesNotStopOthers) {
  std::atomic<int> calls{0};
  // Index 7 alone fails: the result turns false, yet all 20 calls happen.
  EXPECT_FALSE(parallel_for(20, 4, [&](int i) {
    ++calls;
    return i != 7;
  }));
  EXPECT_EQ(calls.load(), 20);
}

TEST(ComputeRunnerTest, PackPaddedBatch) {
  // Two utterances of 2 rows: lengths 2 and 3, t_max 3; an empty third utterance.
  std::vector<std::vector<float>> feats = {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}, {}};
  std::vector<float> out;
  pack_padded_batch(out, feats, {2, 3, 0}, 2, 3);
  // Each row is padded to t_max by itself: {1, 2, 3, 4} becomes 1 2 0, then 3 4 0.
  EXPECT_EQ(out, (std::vector<float>{1, 2, 0, 3, 4, 0, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0, 0}));
}

TEST(ComputeRunnerTest, LengthMasks) {
  EXPECT_EQ(additive_length_mask({3, 5}, 5, 2), (std::vector<float>{0, 0, 0, -1e30f, -1e30f, 0, 0, 0, 0, 0}));
  EXPECT_EQ(binary_length_mask({1, 0}, 3, 2), (std::vector<float>{1, 0, 0, 0, 0, 0}));
  fill_additive_length_mask(nullptr, {1}, 1, 1);  // no tensor: nothing to do
}

}  // namespace
}  // namespace transcribe

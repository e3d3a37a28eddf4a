#include "speech/core/step_threads_probe.h"

#include <vector>

#include <gtest/gtest.h>

#include "speech/core/compute_threads.h"

namespace transcribe {
namespace {

struct ProbeCase {
  const char* name;
  std::vector<int32_t> candidates;            // the rule's count first
  std::vector<int32_t> counts;                // the counts measured, in order
  std::vector<std::vector<int64_t>> step_us;  // the steps taken at each: one settling, then timed
  int32_t fastest;
  const char* summary;
};

// The steps are taken at each candidate in turn, the rule's count first; the run keeps the
// fastest median (more threads only when more than 3 % faster than fewer), a step disturbed by
// another program does not move a median, and two steps clearly slower than the best so far stop
// measuring a count.
TEST(StepThreadProbe, KeepsTheFastestMeasuredCount) {
  const std::vector<ProbeCase> cases = {
      {"more threads faster",
       {1, 4, 8},
       {1, 4, 8},
       {{900, 500, 500, 500, 500, 500}, {900, 200, 200, 200, 200, 200}, {900, 100, 100, 100, 100, 100}},
       8,
       "0.50 ms on 1, 0.20 ms on 4, 0.10 ms on 8"},
      {"one thread faster (threads that sleep between nodes)",
       {1, 2},
       {1, 2},
       {{100, 760, 770, 750, 760, 765}, {100, 1500, 1500}},
       1,
       "0.76 ms on 1, 1.50 ms on 2"},
      {"more threads not faster by the margin",
       {1, 4, 8},
       {1, 4, 8},
       {{0, 900, 900, 900, 900, 900}, {0, 306, 306, 306, 306, 306}, {0, 300, 300, 300, 300, 300}},
       4,
       "0.90 ms on 1, 0.31 ms on 4, 0.30 ms on 8"},
      {"one disturbed step",
       {1, 2},
       {1, 2},
       {{0, 500, 90000, 500, 500, 500}, {0, 300, 90000, 300, 300, 300}},
       2,
       "0.50 ms on 1, 0.30 ms on 2"},
      {"the rule's count between fewer that win and more that lose",
       {2, 1, 4},
       {2, 1, 4},
       {{0, 700, 700, 700, 700, 700}, {0, 600, 600, 600, 600, 600}, {0, 5000, 5000}},
       1,
       "0.70 ms on 2, 0.60 ms on 1, 5.00 ms on 4"},
      {"fewer clearly slower, more faster",
       {4, 2, 8},
       {4, 2, 8},
       {{0, 400, 400, 400, 400, 400}, {0, 900, 900}, {0, 300, 300, 300, 300, 300}},
       8,
       "0.40 ms on 4, 0.90 ms on 2, 0.30 ms on 8"},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    StepThreadProbe probe;
    probe.start(c.candidates);
    for (size_t i = 0; i < c.counts.size(); ++i) {
      for (size_t s = 0; s < c.step_us[i].size(); ++s) {
        ASSERT_TRUE(probe.measuring());
        EXPECT_EQ(probe.next_threads(), c.counts[i]);
        const bool last = i + 1 == c.counts.size() && s + 1 == c.step_us[i].size();
        EXPECT_EQ(probe.record(c.step_us[i][s]), last);
      }
    }
    EXPECT_FALSE(probe.measuring());
    EXPECT_EQ(probe.fastest(), c.fastest);
    EXPECT_EQ(probe.summary(), c.summary);
  }
}

TEST(StepThreadProbe, OneThreadHasNothingToMeasure) {
  for (const std::vector<int32_t>& candidates : {std::vector<int32_t>{1}, std::vector<int32_t>{3, 3}}) {
    StepThreadProbe probe;
    probe.start(candidates);
    EXPECT_FALSE(probe.measuring());
    EXPECT_EQ(probe.fastest(), candidates.front());
    EXPECT_FALSE(probe.record(100));
    EXPECT_EQ(probe.summary(), "");
    EXPECT_EQ(probe.candidates_text(), std::to_string(candidates.front()));
  }
}

// The counts measured are the size rule's, half and twice it within the run's count; a step
// whose nodes read a few KiB each is not measured at all.
TEST(StepThreadProbe, CandidatesAroundTheSizeRule) {
  struct Case {
    const char* name;
    StepWork work;
    bool sleeping;
    int cap;
    std::vector<int32_t> candidates;
  };
  const std::vector<Case> cases = {
      {"a tiny model's step", {200, 200.0 * 4096.0}, false, 8, {1}},
      {"one thread by the rule, near the barrier's bytes", {200, 200.0 * 80.0 * 1024.0}, false, 8, {1, 2}},
      {"two threads by the rule", {160, 160.0 * 350.0 * 1024.0}, false, 8, {2, 1, 4}},
      {"twice the rule beyond the run's count", {100, 100.0 * 1536.0 * 1024.0}, false, 6, {4, 2, 6}},
      {"the run has one thread", {160, 160.0 * 350.0 * 1024.0}, false, 1, {1}},
      {"sleeping threads: a dearer barrier", {160, 160.0 * 350.0 * 1024.0}, true, 8, {1, 2}},
      {"sleeping threads: few bytes a node", {160, 160.0 * 80.0 * 1024.0}, true, 8, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(step_thread_candidates(c.work, c.sleeping, c.cap), c.candidates);
    EXPECT_EQ(step_thread_candidates(c.work, c.sleeping, c.cap).front(),
              step_threads(c.work, c.sleeping, c.cap));
  }
}

}  // namespace
}  // namespace transcribe

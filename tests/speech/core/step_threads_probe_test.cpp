#include "speech/core/step_threads_probe.h"

#include <vector>

#include <gtest/gtest.h>

#include "speech/core/compute_threads.h"

namespace transcribe {
namespace {

struct ProbeCase {
  const char* name;
  int32_t rule;
  int32_t cap;
  std::vector<int32_t> counts;                // the counts measured, in order
  std::vector<std::vector<int64_t>> step_us;  // the steps taken at each: one settling, then timed
  int32_t fastest;
  const char* summary;
};

// The steps are taken at the size rule's count, then at half of it, then further the way that
// won while each count wins (a quarter, or twice the rule and on; from one thread two, four and
// eight); the run keeps the fastest median (more threads only when more than 3 % faster than
// fewer), a step disturbed by another program does not move a median, and two steps clearly
// slower than the best so far stop measuring a count.
TEST(StepThreadProbe, KeepsTheFastestMeasuredCount) {
  const std::vector<ProbeCase> cases = {
      {"more threads faster, from one thread up until they are not",
       1,
       8,
       {1, 2, 4, 8},
       {{900, 500, 500, 500, 500, 500},
        {900, 300, 300, 300, 300, 300},
        {900, 200, 200, 200, 200, 200},
        {900, 250, 250, 250, 250, 250}},
       4,
       "0.50 ms on 1, 0.30 ms on 2, 0.20 ms on 4, 0.25 ms on 8"},
      {"twice the rule faster, and twice that faster still (spinning threads on idle cores)",
       2,
       8,
       {2, 1, 4, 8},
       {{0, 3400, 3400, 3400, 3400, 3400},
        {0, 6000, 6000},
        {0, 2700, 2700, 2700, 2700, 2700},
        {0, 2300, 2300, 2300, 2300, 2300}},
       8,
       "3.40 ms on 2, 6.00 ms on 1, 2.70 ms on 4, 2.30 ms on 8"},
      {"one thread faster (threads that sleep between nodes)",
       1,
       4,
       {1, 2},
       {{100, 760, 770, 750, 760, 765}, {100, 1500, 1500}},
       1,
       "0.76 ms on 1, 1.50 ms on 2"},
      {"more threads not faster by the margin",
       4,
       8,
       {4, 2, 8},
       {{0, 306, 306, 306, 306, 306}, {0, 400, 400, 400, 400, 400}, {0, 300, 300, 300, 300, 300}},
       4,
       "0.31 ms on 4, 0.40 ms on 2, 0.30 ms on 8"},
      {"one disturbed step",
       1,
       2,
       {1, 2},
       {{0, 500, 90000, 500, 500, 500}, {0, 300, 90000, 300, 300, 300}},
       2,
       "0.50 ms on 1, 0.30 ms on 2"},
      {"half the rule's count faster, and a quarter faster still",
       4,
       8,
       {4, 2, 1},
       {{0, 900, 900, 900, 900, 900}, {0, 700, 700, 700, 700, 700}, {0, 600, 600, 600, 600, 600}},
       1,
       "0.90 ms on 4, 0.70 ms on 2, 0.60 ms on 1"},
      {"half the rule's count faster: one thread is as far as it goes",
       2,
       8,
       {2, 1},
       {{0, 700, 700, 700, 700, 700}, {0, 600, 600, 600, 600, 600}},
       1,
       "0.70 ms on 2, 0.60 ms on 1"},
      {"fewer clearly slower, more faster within the run's count",
       4,
       6,
       {4, 2, 6},
       {{0, 400, 400, 400, 400, 400}, {0, 900, 900}, {0, 300, 300, 300, 300, 300}},
       6,
       "0.40 ms on 4, 0.90 ms on 2, 0.30 ms on 6"},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    StepThreadProbe probe;
    probe.start(c.rule, c.cap, true);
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

// One thread as the only count, or measuring not asked for: the rule's count is kept unmeasured.
TEST(StepThreadProbe, OneThreadHasNothingToMeasure) {
  struct Case {
    int32_t rule, cap;
    bool measure;
  };
  for (const Case& c : {Case{1, 1, true}, Case{3, 8, false}, Case{1, 8, false}}) {
    StepThreadProbe probe;
    probe.start(c.rule, c.cap, c.measure);
    EXPECT_FALSE(probe.measuring());
    EXPECT_EQ(probe.fastest(), c.rule);
    EXPECT_FALSE(probe.record(100));
    EXPECT_EQ(probe.summary(), "");
    EXPECT_EQ(probe.counts_text(), std::to_string(c.rule));
  }
}

// A step whose nodes read a few KiB each is not measured at all; one that reads about a barrier's
// bytes a node is, while the threads spin, and not while they sleep (a dearer barrier).
TEST(StepThreadProbe, MeasuredWhenANodeReadsEnoughWeights) {
  struct Case {
    const char* name;
    StepWork work;
    bool sleeping;
    bool measured;
  };
  const std::vector<Case> cases = {
      {"a tiny model's step", {200, 200.0 * 4096.0}, false, false},
      {"one thread by the rule, near the barrier's bytes", {200, 200.0 * 80.0 * 1024.0}, false, true},
      {"two threads by the rule", {160, 160.0 * 350.0 * 1024.0}, false, true},
      {"sleeping threads: many bytes a node", {160, 160.0 * 350.0 * 1024.0}, true, true},
      {"sleeping threads: few bytes a node", {160, 160.0 * 80.0 * 1024.0}, true, false},
      {"no step", {0, 0.0}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(step_threads_measured(c.work, c.sleeping), c.measured);
  }
}

}  // namespace
}  // namespace transcribe

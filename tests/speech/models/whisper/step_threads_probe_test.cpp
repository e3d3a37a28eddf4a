#include "speech/models/whisper/step_threads_probe.h"

#include <vector>

#include <gtest/gtest.h>

namespace transcribe::whisper {
namespace {

struct ProbeCase {
  const char* name;
  int32_t chosen;
  std::vector<int32_t> counts;                // the counts measured, in order
  std::vector<std::vector<int64_t>> step_us;  // the steps taken at each: one settling, five timed
  int32_t fastest;
};

// The steps are taken at the counts in order; the run keeps the fastest median, the fewer
// threads when within 3 %, and a step disturbed by another program does not move a median.
TEST(StepThreadProbe, KeepsTheFastestMeasuredCount) {
  const std::vector<ProbeCase> cases = {
      {"more threads faster",
       8,
       {8, 4, 1},
       {{900, 100, 100, 100, 100, 100}, {900, 200, 200, 200, 200, 200}, {900, 500, 500, 500, 500, 500}},
       8},
      {"one thread faster (threads that sleep between nodes)",
       4,
       {4, 2, 1},
       {{100, 2500, 2600, 2400, 2500, 2500},
        {100, 1500, 1500, 1500, 1500, 1500},
        {100, 760, 770, 750, 760, 765}},
       1},
      {"fewer threads within the margin",
       8,
       {8, 4, 1},
       {{0, 300, 300, 300, 300, 300}, {0, 306, 306, 306, 306, 306}, {0, 900, 900, 900, 900, 900}},
       4},
      {"one disturbed step", 2, {2, 1}, {{0, 300, 90000, 300, 300, 300}, {0, 500, 500, 500, 500, 500}}, 2},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    StepThreadProbe probe;
    probe.start(c.chosen);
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
  }
}

TEST(StepThreadProbe, OneThreadHasNothingToMeasure) {
  StepThreadProbe probe;
  probe.start(1);
  EXPECT_FALSE(probe.measuring());
  EXPECT_EQ(probe.fastest(), 1);
  EXPECT_FALSE(probe.record(100));
}

}  // namespace
}  // namespace transcribe::whisper

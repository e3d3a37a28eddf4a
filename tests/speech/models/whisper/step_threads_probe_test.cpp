#include "speech/models/whisper/step_threads_probe.h"

#include <vector>

#include <gtest/gtest.h>

namespace transcribe::whisper {
namespace {

struct ProbeCase {
  const char* name;
  int32_t chosen;
  std::vector<int32_t> counts;                // the counts measured, in order
  std::vector<std::vector<int64_t>> step_us;  // the steps taken at each: one settling, then timed
  int32_t fastest;
};

// The steps are taken at one thread, half the automatic choice and the choice; the run keeps the
// fastest median (more threads only when more than 3 % faster), a step disturbed by another
// program does not move a median, and two steps clearly slower than the best end the measuring.
TEST(StepThreadProbe, KeepsTheFastestMeasuredCount) {
  const std::vector<ProbeCase> cases = {
      {"more threads faster",
       8,
       {1, 4, 8},
       {{900, 500, 500, 500, 500, 500}, {900, 200, 200, 200, 200, 200}, {900, 100, 100, 100, 100, 100}},
       8},
      {"one thread faster (threads that sleep between nodes)",
       4,
       {1, 2},
       {{100, 760, 770, 750, 760, 765}, {100, 1500, 1500}},
       1},
      {"more threads not faster by the margin",
       8,
       {1, 4, 8},
       {{0, 900, 900, 900, 900, 900}, {0, 306, 306, 306, 306, 306}, {0, 300, 300, 300, 300, 300}},
       4},
      {"one disturbed step", 2, {1, 2}, {{0, 500, 90000, 500, 500, 500}, {0, 300, 90000, 300, 300, 300}}, 2},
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

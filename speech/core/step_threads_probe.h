// The automatic thread count of a run's one-token step graphs, measured around the size rule's
// count rather than assumed. A step is a chain of small graph nodes, each ending in a wait of
// every compute thread for the others, and what those waits cost depends on the machine more
// than on its free cores: how long a thread spins before it sleeps, how long a sleeping one
// takes to wake (on a virtual machine, tens of microseconds), what else runs. The size rule
// (step_threads) cannot see that; on one machine four threads were a third faster than one, on
// another three times slower. So the first steps of a run are computed at a few counts, the
// rule's first and then the way the measuring points, a few steps at each, and the rest of the
// run uses the fastest (the fewer threads unless more are a few percent faster: the cores go to
// the desktop); a count whose steps are clearly slower than the best so far stops being
// measured at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe {

class StepThreadProbe {
 public:
  // Measures around `rule` (the size rule's count), at most `cap` threads: the rule's count, then
  // half of it, then on the way that won while each count beats those before (a quarter, an
  // eighth when half beat the rule; else twice the rule, four times; from one thread two, four,
  // eight). Without `measure`, or with one thread the only count, nothing is measured and the
  // rule's count is kept.
  void start(int32_t rule, int32_t cap, bool measure);
  bool measuring() const { return at_ < counts_.size(); }
  // The threads the next step computes on, while measuring.
  int32_t next_threads() const { return counts_[at_]; }
  // The compute time of the step just taken at next_threads(); true when this ended the
  // measuring and fastest() is known.
  bool record(int64_t step_us);
  int32_t fastest() const { return fastest_; }
  // The counts measured in their order ("2, 1, 4") and what was measured of them ("7.50 ms on
  // 2, 6.90 ms on 1, 53.99 ms on 4": the medians, or the step that stopped a count), for the
  // debug log.
  std::string counts_text() const;
  std::string summary() const;

 private:
  // The count kept of those measured: from the fewest threads up, more only when more than a
  // few percent faster than the one kept.
  int32_t kept() const;
  // The count to measure after those measured, or 0 when the measuring is done.
  int32_t next_count() const;

  int32_t rule_ = 1;
  int32_t cap_ = 1;
  std::vector<int32_t> counts_;
  std::vector<double> measured_ms_;
  std::vector<int64_t> times_;
  size_t at_ = 0;
  double best_ms_ = 0.0;
  int32_t fastest_ = 1;
};

}  // namespace transcribe

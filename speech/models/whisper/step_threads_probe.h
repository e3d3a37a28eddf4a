// The automatic thread count of a run's decoding steps, measured rather than assumed. A one-token
// step is some 160 small graph nodes, each ending in a wait of every compute thread for the
// others, and what those waits cost depends on the machine more than on its free cores: how
// long a thread spins before it sleeps, how long a sleeping one takes to wake (on a virtual
// machine, tens of microseconds), what else runs. On one machine four threads were a third
// faster than one, on another three times slower. So the first steps of a run are computed at
// one thread, at half the automatic choice and at the choice, a few at each, and the rest of the
// run uses the fastest (the fewer threads unless more are a few percent faster: the cores go to
// the desktop); a count whose step is clearly slower than the best so far ends the measuring.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::whisper {

class StepThreadProbe {
 public:
  // Starts measuring from `chosen` threads; with 1 or fewer there is nothing to measure.
  void start(int32_t chosen);
  bool measuring() const { return at_ < counts_.size(); }
  // The threads the next step computes on, while measuring.
  int32_t next_threads() const { return counts_[at_]; }
  // The compute time of the step just taken at next_threads(); true when this ended the
  // measuring and fastest() is known.
  bool record(int64_t step_us);
  int32_t fastest() const { return fastest_; }
  // "a ms on n, ..." (the medians, or the step that ended the measuring) for the debug log.
  std::string summary() const;

 private:
  std::vector<int32_t> counts_;
  std::vector<double> medians_ms_;
  std::vector<int64_t> times_;
  size_t at_ = 0;
  double best_ms_ = 0.0;
  int32_t fastest_ = 0;
};

}  // namespace transcribe::whisper

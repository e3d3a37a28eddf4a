#include "speech/models/whisper/step_threads_probe.h"

#include <algorithm>
#include <cstdio>

namespace transcribe::whisper {
namespace {

// Per count: the first step after a change is not timed (the threads settle), then the median of
// the next few, which a step disturbed by another program does not move.
constexpr size_t kSettlingSteps = 1;
constexpr size_t kTimedSteps = 5;
// More threads must beat the fewer by this share to be taken: the cores go to the desktop.
constexpr double kMoreThreadsMargin = 1.03;
// Two timed steps in a row this much slower than the best so far end the measuring: more threads
// than a count that loses will not win (the waits between nodes only grow), and a count that is
// slow on this machine costs three steps, not a whole series (one disturbed step does not).
constexpr double kClearlySlower = 1.5;

}  // namespace

void StepThreadProbe::start(int32_t chosen) {
  counts_.clear();
  medians_ms_.clear();
  times_.clear();
  at_ = 0;
  best_ms_ = 0.0;
  fastest_ = std::max(chosen, 1);
  if (chosen <= 1) return;
  for (int32_t n : {1, chosen / 2, chosen}) {
    if (n >= 1 && std::find(counts_.begin(), counts_.end(), n) == counts_.end()) counts_.push_back(n);
  }
}

bool StepThreadProbe::record(int64_t step_us) {
  if (!measuring()) return false;
  times_.push_back(step_us);
  if (times_.size() <= kSettlingSteps) return false;
  const auto slower = [this](int64_t us) {
    return static_cast<double>(us) / 1000.0 > best_ms_ * kClearlySlower;
  };
  if (best_ms_ > 0.0 && times_.size() >= kSettlingSteps + 2 && slower(times_.back()) &&
      slower(times_[times_.size() - 2])) {
    medians_ms_.push_back(static_cast<double>(step_us) / 1000.0);
    at_ = counts_.size();
    return true;
  }
  if (times_.size() < kSettlingSteps + kTimedSteps) return false;
  std::vector<int64_t> timed(times_.begin() + kSettlingSteps, times_.end());
  std::nth_element(timed.begin(), timed.begin() + timed.size() / 2, timed.end());
  const double median = static_cast<double>(timed[timed.size() / 2]) / 1000.0;
  medians_ms_.push_back(median);
  times_.clear();
  if (best_ms_ <= 0.0 || median * kMoreThreadsMargin < best_ms_) {
    best_ms_ = median;
    fastest_ = counts_[at_];
  }
  return ++at_ == counts_.size();
}

std::string StepThreadProbe::summary() const {
  std::string text;
  char part[64];
  for (size_t i = 0; i < medians_ms_.size(); ++i) {
    std::snprintf(part, sizeof part, "%s%.2f ms on %d", i == 0 ? "" : ", ", medians_ms_[i], counts_[i]);
    text += part;
  }
  return text;
}

}  // namespace transcribe::whisper

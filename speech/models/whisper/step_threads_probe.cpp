#include "speech/models/whisper/step_threads_probe.h"

#include <algorithm>
#include <cstdio>

namespace transcribe::whisper {
namespace {

// Per count: the first step after a change is not timed (the threads settle), then the median of
// the next few, which a step disturbed by another program does not move.
constexpr size_t kSettlingSteps = 1;
constexpr size_t kTimedSteps = 5;
// A smaller count within this share of the fastest is taken instead.
constexpr double kFewerThreadsMargin = 1.03;

}  // namespace

void StepThreadProbe::start(int32_t chosen) {
  counts_.clear();
  medians_ms_.clear();
  times_.clear();
  at_ = 0;
  fastest_ = std::max(chosen, 1);
  if (chosen <= 1) return;
  for (int32_t n : {chosen, chosen / 2, 1}) {
    if (n >= 1 && std::find(counts_.begin(), counts_.end(), n) == counts_.end()) counts_.push_back(n);
  }
}

bool StepThreadProbe::record(int64_t step_us) {
  if (!measuring()) return false;
  times_.push_back(step_us);
  if (times_.size() < kSettlingSteps + kTimedSteps) return false;
  std::vector<int64_t> timed(times_.begin() + kSettlingSteps, times_.end());
  std::nth_element(timed.begin(), timed.begin() + timed.size() / 2, timed.end());
  medians_ms_.push_back(static_cast<double>(timed[timed.size() / 2]) / 1000.0);
  times_.clear();
  if (++at_ < counts_.size()) return false;
  size_t best = 0;
  for (size_t i = 1; i < counts_.size(); ++i) {
    if (medians_ms_[i] < medians_ms_[best]) best = i;
  }
  // The counts fall, so a later one within the margin is the fewer threads.
  for (size_t i = best + 1; i < counts_.size(); ++i) {
    if (medians_ms_[i] <= medians_ms_[best] * kFewerThreadsMargin) best = i;
  }
  fastest_ = counts_[best];
  return true;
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

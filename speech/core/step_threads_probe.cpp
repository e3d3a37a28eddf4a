#include "speech/core/step_threads_probe.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

namespace transcribe {
namespace {

// Per count: the first step after a change is not timed (the threads settle), then the median of
// the next few, which a step disturbed by another program does not move.
constexpr size_t kSettlingSteps = 1;
constexpr size_t kTimedSteps = 5;
// More threads must beat the fewer by this share to be taken: the cores go to the desktop.
constexpr double kMoreThreadsMargin = 1.03;
// Two timed steps in a row this much slower than the best so far stop measuring a count: a count
// that is slow on this machine costs three steps, not a whole series (one disturbed step does not).
constexpr double kClearlySlower = 1.5;

double ms(int64_t us) {
  return static_cast<double>(us) / 1000.0;
}

}  // namespace

void StepThreadProbe::start(int32_t rule, int32_t cap, bool measure) {
  rule_ = std::max(rule, 1);
  cap_ = std::max(cap, rule_);
  counts_.clear();
  measured_ms_.clear();
  times_.clear();
  best_ms_ = 0.0;
  fastest_ = rule_;
  counts_.push_back(rule_);
  at_ = measure && next_count() > 0 ? 0 : counts_.size();
}

bool StepThreadProbe::record(int64_t step_us) {
  if (!measuring()) return false;
  times_.push_back(step_us);
  if (times_.size() <= kSettlingSteps) return false;
  const auto slower = [this](int64_t us) { return ms(us) > best_ms_ * kClearlySlower; };
  const bool stopped = best_ms_ > 0.0 && times_.size() >= kSettlingSteps + 2 && slower(times_.back()) &&
                       slower(times_[times_.size() - 2]);
  if (stopped) {
    measured_ms_.push_back(ms(step_us));
  } else {
    if (times_.size() < kSettlingSteps + kTimedSteps) return false;
    std::vector<int64_t> timed(times_.begin() + kSettlingSteps, times_.end());
    std::nth_element(timed.begin(), timed.begin() + timed.size() / 2, timed.end());
    const double median = ms(timed[timed.size() / 2]);
    measured_ms_.push_back(median);
    if (best_ms_ <= 0.0 || median < best_ms_) best_ms_ = median;
  }
  times_.clear();
  ++at_;
  if (const int32_t next = next_count(); next > 0) {
    counts_.push_back(next);
    return false;
  }
  fastest_ = kept();
  return true;
}

int32_t StepThreadProbe::kept() const {
  std::vector<size_t> order(measured_ms_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [this](size_t a, size_t b) { return counts_[a] < counts_[b]; });
  size_t kept = order.front();
  for (size_t i : order) {
    if (measured_ms_[i] * kMoreThreadsMargin < measured_ms_[kept]) kept = i;
  }
  return counts_[kept];
}

int32_t StepThreadProbe::next_count() const {
  const int32_t twice = std::min(2 * rule_, cap_);
  if (measured_ms_.size() <= 1) {  // before the rule's count is measured too: is there another?
    if (rule_ > 1) return rule_ / 2;
    return twice > rule_ ? twice : 0;
  }
  const int32_t last = counts_.back();
  const bool last_won = kept() == last;
  if (last < rule_) {  // below the rule: on down while it wins, else up from the rule once
    if (last_won) return last / 2 >= 1 ? last / 2 : 0;
    return measured_ms_.size() == 2 && twice > rule_ ? twice : 0;
  }
  if (last > rule_ && last_won) {  // above the rule: on up while it wins, within the run's count
    const int32_t further = std::min(2 * last, cap_);
    return further > last ? further : 0;
  }
  return 0;
}

std::string StepThreadProbe::counts_text() const {
  std::string text;
  for (size_t i = 0; i < counts_.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(counts_[i]);
  return text;
}

std::string StepThreadProbe::summary() const {
  std::string text;
  char part[64];
  for (size_t i = 0; i < measured_ms_.size(); ++i) {
    std::snprintf(part, sizeof part, "%s%.2f ms on %d", i == 0 ? "" : ", ", measured_ms_[i], counts_[i]);
    text += part;
  }
  return text;
}

}  // namespace transcribe

/*
 * Turns processed and total milliseconds into progress lines, written only when the whole
 * percentage passes the last one written.
 */
#include "src/lib/headless_progress.h"

#include <fmt/format.h>

#include <algorithm>

namespace parlen {

namespace {

// Drops fractions of a second and counts negative times as zero: 3725000 ms gives 1:02:05.
std::string clock_text(int64_t ms) {
  const int64_t seconds = std::max<int64_t>(ms, 0) / 1000;
  if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// A total of zero or less counts as finished, which also avoids dividing by zero.
int64_t percent_of(int64_t processed_ms, int64_t total_ms) {
  if (total_ms <= 0) return 100;
  return std::clamp<int64_t>(processed_ms, 0, total_ms) * 100 / total_ms;
}

}  // namespace

std::string format_progress_line(int64_t processed_ms, int64_t total_ms) {
  return fmt::format("progress: {}% ({} of {})\n", percent_of(processed_ms, total_ms),
                     clock_text(processed_ms), clock_text(total_ms));
}

void ProgressLines::report(int64_t processed_ms, int64_t total_ms) {
  const int64_t percent = percent_of(processed_ms, total_ms);
  // Returns without storing the percentage, so a later, lower report can still start the lines.
  if (last_percent_ < 0 && percent >= 100) return;
  if (percent <= last_percent_) return;
  last_percent_ = percent;
  const std::string line = format_progress_line(processed_ms, total_ms);
  std::fwrite(line.data(), 1, line.size(), err_);
  std::fflush(err_);
}

}  // namespace parlen

/*
 * Picks the largest unit the duration reaches and keeps three significant digits, so 1,234,567 ns
 * prints as 1.23ms; below 1 µs the integer count is printed.
 */
#include "src/audio_toolkit/audio/time_format.h"

#include <fmt/format.h>

namespace parlen::audio {

std::string format_duration(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  if (ns >= 1e9) return fmt::format("{:.3}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{:.3}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{:.3}µs", ns / 1e3);
  return fmt::format("{}ns", d.count());
}

}  // namespace parlen::audio

/*
 * Picks the largest unit that fits and prints the duration with integer arithmetic alone, so no
 * digit is lost to rounding.
 */
#include "src/utils/duration_text.h"

#include <fmt/format.h>

#include <cstdint>

namespace parlen {

namespace {

// Whole units, then the remainder as a fraction of the unit with trailing zeros dropped.
std::string with_unit(uint64_t nanos, uint64_t unit_nanos, int fraction_digits, const char* unit) {
  const uint64_t whole = nanos / unit_nanos;
  uint64_t fraction = nanos % unit_nanos;
  // Also protects the loop below, which would never end on a fraction of zero.
  if (fraction == 0) return fmt::format("{}{}", whole, unit);
  int digits = fraction_digits;
  // `digits` shrinks with the fraction so that leading zeros survive: 1,050,000,000 ns leaves
  // 50,000,000 of 9 digits, then 5 of 2, printed as "1.05s".
  while (fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  return fmt::format("{}.{:0{}}{}", whole, fraction, digits, unit);
}

}  // namespace

std::string debug_duration(std::chrono::nanoseconds duration) {
  const uint64_t nanos = duration.count() < 0 ? 0 : static_cast<uint64_t>(duration.count());
  if (nanos >= 1'000'000'000) return with_unit(nanos, 1'000'000'000, 9, "s");
  if (nanos >= 1'000'000) return with_unit(nanos, 1'000'000, 6, "ms");
  if (nanos >= 1'000) return with_unit(nanos, 1'000, 3, "µs");
  return fmt::format("{}ns", nanos);
}

}  // namespace parlen

/*
 * Builds the English title of a history entry from a Unix time, in local time.
 */
#include "src/managers/history/history_title.h"

#include <fmt/format.h>

#include <ctime>

namespace parlen::history {

namespace {
// English names on purpose: the title does not follow the process locale.
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
}  // namespace

std::string format_history_title(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // localtime_r need not read TZ by itself, so the zone is loaded first.
  tzset();
  localtime_r(&t, &local);
  // Hours 0 and 12 both show as 12, and 13 shows as 1.
  const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  // tm_mon counts from 0, as kMonths does; tm_year counts from 1900.
  return fmt::format("Recording {} {:>2}, {:04} - {:>2}:{:02}{}", kMonths[local.tm_mon], local.tm_mday,
                     local.tm_year + 1900, hour12, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
}

}  // namespace parlen::history

/*
 * Builds the text line of a record from its level, target, message and time, splitting the time
 * point into a UTC calendar day and the time within that day.
 */
#include "src/utils/log_format.h"

#include <fmt/format.h>

#include <array>

namespace parlen::log {

std::string_view level_name(Level level) {
  // Level starts at 1, so index 0 is only a filler; at() throws for a number above 5.
  static constexpr std::array<std::string_view, 6> kNames = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  return kNames.at(static_cast<size_t>(level));
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rounds towards the past, so the rest is never negative, even before 1970.
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(when - day)};
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", int(date.year()),
                     unsigned(date.month()), unsigned(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), level_name(level), target, message);
}

}  // namespace parlen::log

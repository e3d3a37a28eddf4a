/*
 * Checks the exact text that format_line builds from a level, a target, a message and a time:
 * date, time, level and target in brackets, one space, then the message.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "src/utils/log_format.h"

namespace parlen::log {
namespace {

using namespace std::chrono;

// sys_days counts from the epoch in UTC, so the time points are the same whatever the machine's
// time zone.
sys_seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(LogLine, Format) {
  struct Case {
    Level level;
    const char* target;
    const char* message;
    system_clock::time_point when;
    const char* line;
  };
  // The rows also fix the zero padding (7, 5, 3 gives 07:05:03) and the space that stays after the
  // last bracket when the message is empty.
  const Case cases[] = {
      {Level::Info, "parlen_app_lib", "Starting", at(2026, 1, 31, 23, 59, 58),
       "[2026-01-31][23:59:58][INFO][parlen_app_lib] Starting"},
      {Level::Error, "parlen_app_lib::managers::audio", "x", at(2025, 12, 1, 0, 0, 0),
       "[2025-12-01][00:00:00][ERROR][parlen_app_lib::managers::audio] x"},
      {Level::Warn, "t", "", at(2024, 2, 29, 7, 5, 3), "[2024-02-29][07:05:03][WARN][t] "},
      {Level::Debug, "t", "a b", at(2030, 6, 9, 12, 0, 9), "[2030-06-09][12:00:09][DEBUG][t] a b"},
      // Fractions of a second are cut, not rounded.
      {Level::Trace, "t", "m", at(2026, 3, 4, 5, 6, 7) + milliseconds(999),
       "[2026-03-04][05:06:07][TRACE][t] m"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line(c.level, c.target, c.message, c.when), c.line);
}

}  // namespace
}  // namespace parlen::log

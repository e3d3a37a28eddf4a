/*
 * Drives apply_log_settings through a table of settings and checks the two process-wide values it
 * leaves behind, the file level and the forwarding switch.
 */
#include <gtest/gtest.h>

#include "src/lib/log_settings.h"
#include "src/settings/defaults.h"
#include "src/utils/log_service.h"

namespace parlen {
namespace {

TEST(LogSettings, FileLevelAndForwardingFromTheSnapshot) {
  struct Case {
    LogLevel level;
    bool debug_mode;
    bool debug_flag;
    uint8_t file_level;
    bool forwarding;
  };
  const Case cases[] = {
      {LogLevel::Trace, false, false, 5, false},
      {LogLevel::Debug, false, false, 4, false},
      {LogLevel::Info, true, false, 3, true},
      {LogLevel::Warn, false, false, 2, false},
      {LogLevel::Error, false, false, 1, false},
      // --debug: trace and debug mode, whatever the settings say.
      {LogLevel::Error, false, true, 5, true},
  };
  // Both values outlive an iteration, so each row starts from what the one before left.
  // Neighbouring rows differ in file_level, so a call that stored nothing would fail the next
  // check.
  for (const auto& c : cases) {
    AppSettings settings = build_default_settings();
    settings.log_level = c.level;
    settings.debug_mode = c.debug_mode;
    apply_log_settings(settings, c.debug_flag);
    EXPECT_EQ(log::FILE_LOG_LEVEL.load(), c.file_level);
    EXPECT_EQ(log::DEBUG_LOG_FORWARDING.load(), c.forwarding);
    // The snapshot itself is not changed.
    EXPECT_EQ(settings.log_level, c.level);
  }
}

}  // namespace
}  // namespace parlen

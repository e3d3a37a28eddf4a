#include "src/lib/log_settings.h"

#include "src/utils/log_service.h"

namespace parlen {

uint8_t log_level_number(LogLevel level) {
  // The settings order is trace, debug, info, warn, error; filters count error 1 ... trace 5.
  return static_cast<uint8_t>(5 - static_cast<int>(level));
}

void apply_log_settings(const AppSettings& settings, bool debug_flag) {
  const LogLevel level = debug_flag ? LogLevel::Trace : settings.log_level;
  log::FILE_LOG_LEVEL = log_level_number(level);
  log::DEBUG_LOG_FORWARDING = debug_flag || settings.debug_mode;
}

}  // namespace parlen

#pragma once
// The file log level and debug forwarding taken from a settings snapshot.

#include <cstdint>

#include "src/settings/settings_types.h"

namespace parlen {

// The filter number of a settings log level: trace 5, debug 4, info 3, warn 2, error 1.
uint8_t log_level_number(LogLevel level);

// Sets FILE_LOG_LEVEL from `log_level` and DEBUG_LOG_FORWARDING from `debug_mode`. With
// --debug (`debug_flag`) the snapshot counts as debug mode at trace level; the stored
// settings are not changed.
void apply_log_settings(const AppSettings& settings, bool debug_flag);

}  // namespace parlen

#pragma once
// The one line every log output receives:
// "[2026-01-31][23:59:58][INFO][parlen_app_lib::settings] message", date and time in UTC.

#include <chrono>
#include <string>
#include <string_view>

#include "src/utils/log.h"

namespace parlen::log {

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level);

// The line without its line end.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when);

}  // namespace parlen::log

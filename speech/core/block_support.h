// Logging and environment helpers as the numeric building blocks use them, on top of the
// library's logger (log.h) and switches (env.h).
#pragma once

#include <string>

#include "speech/core/env.h"
#include "speech/core/log.h"
#include "speech/include/transcribe.h"

namespace transcribe {

// Log levels of the library logger.
enum LogLevel : int { LOG_INFO = 1, LOG_WARN = 2, LOG_ERROR = 3, LOG_DEBUG = 4 };

// Replaces the logger's sink (null restores standard error). Tests use it to read messages.
using BlockLogSink = void (*)(int level, const char* text, void* user_data);
void set_block_log_sink(BlockLogSink sink, void* user_data);

// The value of an environment variable when it is set and non-empty.
bool env_str(const char* name, std::string& out);

}  // namespace transcribe

// Status codes, logging and environment switches that the numeric building blocks
// share with the rest of the speech library's core.
#pragma once

#include <cstdint>
#include <string>

typedef int32_t transcribe_status;
enum : int32_t {
  TRANSCRIBE_OK = 0,
  TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
  TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,
  TRANSCRIBE_ERR_FILE_NOT_FOUND = 3,
  TRANSCRIBE_ERR_GGUF_LOAD = 4,
  TRANSCRIBE_ERR_UNSUPPORTED_ARCH = 5,
  TRANSCRIBE_ERR_UNSUPPORTED_VARIANT = 6,
  TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,
  TRANSCRIBE_ERR_BACKEND = 8,
  TRANSCRIBE_ERR_ABORTED = 13,
  TRANSCRIBE_ERR_INPUT_TOO_LONG = 17,
  TRANSCRIBE_ERR_OUTPUT_TRUNCATED = 18,
};

namespace transcribe {

// Log levels of the library logger.
enum LogLevel : int { LOG_INFO = 1, LOG_WARN = 2, LOG_ERROR = 3, LOG_DEBUG = 4 };

// printf-style library logger; the text goes to the installed sink (standard error by default).
void log_printf(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Replaces the sink of log_printf (null restores standard error). Tests use it to read messages.
using BlockLogSink = void (*)(int level, const char* text, void* user_data);
void set_block_log_sink(BlockLogSink sink, void* user_data);

// The value of an environment variable when it is set and non-empty.
bool env_str(const char* name, std::string& out);
// A flag is on when set, non-empty and not beginning with '0'.
bool env_flag(const char* name);

}  // namespace transcribe

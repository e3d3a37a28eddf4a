// Messages of the whisper family go through the library's logger.
#pragma once

namespace transcribe::whisper {

enum LogLevel : int { kLogInfo = 1, kLogWarn = 2, kLogError = 3, kLogDebug = 4 };

void logf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace transcribe::whisper

/*
 * Formats a message into a 1024-byte buffer, cutting longer ones short, and writes it with a
 * newline to stderr.
 */
#include "speech/models/whisper/log.h"

#include <cstdarg>
#include <cstdio>

namespace transcribe::whisper {

void logf(int level, const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    (void)level;
    std::fprintf(stderr, "%s\n", buffer);
}

}  // namespace transcribe::whisper

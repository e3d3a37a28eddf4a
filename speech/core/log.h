#pragma once
// The library logger. Every message of the library goes through log_printf; ggml's own
// messages are routed through ggml_log_bridge once transcribe_log_set installs it.

#include <cstdarg>
#include <cstdint>

#include "speech/include/transcribe.h"

namespace transcribe {

// Formats into 1024 bytes (longer text is cut to 1023) and hands the text to the
// installed callback, to standard error when none was ever set, or nowhere after
// transcribe_log_set(NULL). A throwing callback loses only this message.
void log_printf(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Logs the formatted message (cut as above) as an error; returns `status`.
transcribe_status log_fail(transcribe_status status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The same over the arguments of a caller's own variadic function.
transcribe_status log_fail_v(transcribe_status status, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// The ending of the moonshine families' allocation failures, and the whole message:
// "<prefix><what> — out of memory." logged as an error, returning 7.
inline constexpr const char* kOutOfMemory = " \xE2\x80\x94 out of memory.";
transcribe_status log_out_of_memory(const char* prefix, const char* what);

// Receives ggml's log output (ggml level numbering) and forwards it without one trailing
// newline.
void ggml_log_bridge(int ggml_level, const char* text, void* user_data);

// Tests only: installs `callback` (null: back to standard error, the state before any
// transcribe_log_set). The C interface itself offers no way back to standard error.
void log_replace_sink(transcribe_log_callback callback, void* user_data);

}  // namespace transcribe

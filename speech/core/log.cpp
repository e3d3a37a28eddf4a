/*
 * Turns the library's and ggml's messages into text in a fixed stack buffer and sends each through
 * dispatch, which picks standard error, silence or the installed callback. The choice rests on two
 * process-wide atomics, a callback and its user data, that the two setter functions replace.
 * ggml's text arrives by way of a trampoline registered when transcribe_log_set is called.
 */
#include "speech/core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ggml.h"

namespace transcribe {
namespace {

constexpr size_t kMessageBytes = 1024;

// Distinct from "never set" (null): the caller asked for silence.
void silent_callback(int32_t, const char*, void*) {}

// Process-wide log state. The user data is stored before the callback (release), and the
// callback read with acquire, so a thread that sees a new callback also sees its data.
std::atomic<transcribe_log_callback> g_callback{nullptr};
std::atomic<void*> g_user_data{nullptr};

// The callback is loaded once, so the null test, the silence test and the call all act on the same
// function even if another thread installs a new one midway.
void dispatch(int32_t level, const char* text) {
  transcribe_log_callback callback = g_callback.load(std::memory_order_acquire);
  if (callback == nullptr) {
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  if (callback == &silent_callback) return;
  try {
    callback(level, text, g_user_data.load(std::memory_order_acquire));
  } catch (...) {
    std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", text);
  }
}

void dispatch_formatted(int32_t level, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
void dispatch_formatted(int32_t level, const char* format, va_list args) {
  char buffer[kMessageBytes];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  dispatch(level, buffer);
}

// Levels are translated by name, so the two enumerations need not share numbers; a level outside
// the listed ones is treated as info.
int32_t map_ggml_level(int ggml_level) {
  switch (ggml_level) {
    case GGML_LOG_LEVEL_NONE:
      return TRANSCRIBE_LOG_NONE;
    case GGML_LOG_LEVEL_DEBUG:
      return TRANSCRIBE_LOG_DEBUG;
    case GGML_LOG_LEVEL_INFO:
      return TRANSCRIBE_LOG_INFO;
    case GGML_LOG_LEVEL_WARN:
      return TRANSCRIBE_LOG_WARN;
    case GGML_LOG_LEVEL_ERROR:
      return TRANSCRIBE_LOG_ERROR;
    case GGML_LOG_LEVEL_CONT:
      return TRANSCRIBE_LOG_CONT;
    default:
      return TRANSCRIBE_LOG_INFO;
  }
}

void ggml_trampoline(enum ggml_log_level level, const char* text, void* user_data) {
  ggml_log_bridge(static_cast<int>(level), text, user_data);
}

}  // namespace

void log_printf(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  dispatch_formatted(level, format, args);
  va_end(args);
}

transcribe_status log_fail(transcribe_status status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  dispatch_formatted(TRANSCRIBE_LOG_ERROR, format, args);
  va_end(args);
  return status;
}

transcribe_status log_fail_v(transcribe_status status, const char* format, va_list args) {
  dispatch_formatted(TRANSCRIBE_LOG_ERROR, format, args);
  return status;
}

transcribe_status log_out_of_memory(const char* prefix, const char* what) {
  return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s%s%s", prefix, what, kOutOfMemory);
}

void ggml_log_bridge(int ggml_level, const char* text, void*) {
  if (text == nullptr) return;
  char buffer[kMessageBytes];
  // Passed as an argument, not as the format, so percent signs in ggml's text stay literal.
  std::snprintf(buffer, sizeof buffer, "%s", text);
  size_t length = std::strlen(buffer);
  // One newline goes because the standard error output adds its own: "load\n" becomes "load",
  // while two trailing newlines leave one. The length test keeps empty text from indexing before
  // the buffer.
  if (length > 0 && buffer[length - 1] == '\n') buffer[length - 1] = '\0';
  dispatch(map_ggml_level(ggml_level), buffer);
}

void log_replace_sink(transcribe_log_callback callback, void* user_data) {
  // Null is stored as it is here, which dispatch reads as standard error; transcribe_log_set swaps
  // it for silent_callback.
  g_user_data.store(user_data, std::memory_order_release);
  g_callback.store(callback, std::memory_order_release);
}

}  // namespace transcribe

extern "C" void transcribe_log_set(transcribe_log_callback callback, void* user_data) {
  transcribe::g_user_data.store(user_data, std::memory_order_release);
  transcribe::g_callback.store(callback != nullptr ? callback : &transcribe::silent_callback,
                               std::memory_order_release);
  ggml_log_set(&transcribe::ggml_trampoline, nullptr);
}

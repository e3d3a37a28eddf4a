#include "speech/core/block_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace transcribe {
namespace {

// Guards the sink pair; log_printf may be called from any thread.
std::mutex g_sink_mutex;
BlockLogSink g_sink = nullptr;
void* g_sink_user = nullptr;

}  // namespace

void set_block_log_sink(BlockLogSink sink, void* user_data) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = sink;
  g_sink_user = user_data;
}

void log_printf(int level, const char* fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  if (g_sink != nullptr) {
    g_sink(level, text, g_sink_user);
  } else {
    std::fprintf(stderr, "%s\n", text);
  }
}

bool env_str(const char* name, std::string& out) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return false;
  out = value;
  return true;
}

bool env_flag(const char* name) {
  std::string value;
  return env_str(name, value) && value[0] != '0';
}

}  // namespace transcribe

#include "src/utils/log.h"

#include <cstdio>
#include <mutex>

namespace parlen::log {

namespace {
constexpr const char* kLevelNames[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
std::mutex g_console_mutex;
}  // namespace

bool enabled(Level level, std::string_view) { return level <= Level::Info; }

void write(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_console_mutex);
  std::fprintf(stderr, "[%s][%.*s] %.*s\n", kLevelNames[static_cast<int>(level)],
               static_cast<int>(target.size()), target.data(), static_cast<int>(message.size()),
               message.data());
}

}  // namespace parlen::log

/*
 * Passes each record to one process-wide sink, held in an atomic pointer so that it can be
 * replaced while other threads log.
 */
#include "engines/onnx_runtime/onnx_log.h"

#include <atomic>
#include <cstdio>

namespace parlen::onnx {

namespace {
void stderr_sink(LogLevel level, std::string_view target, std::string_view message) {
  // Higher levels are less severe, so this drops Info and Debug.
  if (level > LogLevel::Warn) return;
  std::fprintf(stderr, "[%s][%.*s] %.*s\n", level == LogLevel::Error ? "ERROR" : "WARN",
               static_cast<int>(target.size()), target.data(), static_cast<int>(message.size()),
               message.data());
}
std::atomic<LogSink> g_sink{&stderr_sink};
}  // namespace

void set_log_sink(LogSink sink) {
  // Null restores the default sink.
  g_sink.store(sink ? sink : &stderr_sink);
}
void log(LogLevel level, std::string_view target, std::string_view message) {
  g_sink.load()(level, target, message);
}

}  // namespace parlen::onnx

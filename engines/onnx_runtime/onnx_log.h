#pragma once
// Where this layer's log records go. The application points it at its own logging; until
// then warnings and errors go to standard error.

#include <string_view>

namespace parlen::onnx {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4 };
using LogSink = void (*)(LogLevel level, std::string_view target, std::string_view message);

void set_log_sink(LogSink sink);
void log(LogLevel level, std::string_view target, std::string_view message);

inline constexpr std::string_view kSessionTarget = "parlen_engines::onnx_runtime::session";

}  // namespace parlen::onnx

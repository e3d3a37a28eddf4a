#pragma once
// The logging facade. Every record carries a level and a target (the module path, such
// as "parlen_app_lib::managers::audio"). The outputs (console, log file, front-end
// forwarding) are set up once at start-up (log_service.h); until then records go to
// standard error at info level.

#include <fmt/format.h>

#include <string_view>

namespace parlen::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Whether any sink wants a record of this level and target. Cheap; call before formatting.
bool enabled(Level level, std::string_view target);

// Hands one record to every sink that accepts it.
void write(Level level, std::string_view target, std::string_view message);

}  // namespace parlen::log

#define PARLEN_LOG(level, target, ...)                                 \
  do {                                                                 \
    if (::parlen::log::enabled(level, target))                         \
      ::parlen::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)

#define LOG_ERROR(target, ...) PARLEN_LOG(::parlen::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) PARLEN_LOG(::parlen::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) PARLEN_LOG(::parlen::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) PARLEN_LOG(::parlen::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) PARLEN_LOG(::parlen::log::Level::Trace, target, __VA_ARGS__)

#pragma once
// The outputs behind the logging facade of log.h. Until install_outputs runs, records go to
// standard error at info level and above. Afterwards there are three outputs, in this order:
//   1. console (standard output, or standard error in headless runs), filtered by PARLEN_LOG;
//   2. front-end forwarding, every record, once;
//   3. the log file, records up to FILE_LOG_LEVEL.
// The front-end output does nothing until a forwarder is connected (set_frontend_forwarder).
// DEBUG_LOG_FORWARDING once sent the records within the file level a second time; the Live
// Logs panel then showed each of them twice, so it no longer adds an output.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/utils/log_file.h"
#include "src/utils/log_filter.h"

namespace parlen::log {

// Process-wide filter values, changed by the setup step and by commands and read by the
// filters of any logging thread without a lock; a record racing a change sees either value.
extern std::atomic<uint8_t> FILE_LOG_LEVEL;     // level number; starts at 4 (debug); >5 means 5
extern std::atomic<bool> DEBUG_LOG_FORWARDING;  // starts false

// One record as the front-end receives it (event "log://log").
struct FrontendLogRecord {
  std::string message;  // the formatted line
  int level;            // trace 1, debug 2, info 3, warn 4, error 5
};
using FrontendForwarder = std::function<void(const FrontendLogRecord&)>;

struct LogOutputs {
  ConsoleFilter console_filter = ConsoleFilter::everything_at(kLevelInfo);
  std::FILE* console = stdout;
  std::shared_ptr<LogFile> file;  // null: no file output
};

// Replaces the current outputs (the start-up standard-error output included).
void install_outputs(LogOutputs outputs);
// Back to the start-up state: standard error at info, no file, no forwarder.
void reset_outputs();

// Connects the front-end outputs; an empty function disconnects them. Records logged while
// the forwarder runs on the same thread are not forwarded again (no feedback loop).
void set_frontend_forwarder(FrontendForwarder forwarder);

// Texts that must never appear in a log line (API keys): each occurrence in a message is
// replaced by "[redacted]" before any output sees it. Texts shorter than 4 bytes are ignored.
void register_secret(std::string_view secret);

}  // namespace parlen::log

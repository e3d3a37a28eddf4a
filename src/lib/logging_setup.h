#pragma once
// Starts the logging service's outputs and connects the front-end to it.

#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/result.h"
#include "src/utils/log_filter.h"

namespace parlen {

class AppHandle;

// Installs the console output (on `console`, filtered by `console_filter`) and the file
// output "parlen.log" in `log_dir`, creating the folder when missing. Fails, naming the
// path, when the folder or the file cannot be made.
Status start_logging(const log::ConsoleFilter& console_filter, std::FILE* console,
                     const std::filesystem::path& log_dir);

// The event every log record is forwarded to the pages with.
inline constexpr std::string_view kLogEvent = "log://log";

// Forwards every log record to all windows of `app` as kLogEvent with {message, level}.
// The handle is held weakly: records logged after it is gone are not forwarded.
void connect_log_forwarding(std::weak_ptr<AppHandle> app);

}  // namespace parlen

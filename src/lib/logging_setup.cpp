/*
 * Opens the log file and installs it beside the console as the log service's outputs, and
 * registers a forwarder that emits each record it is given as an event.
 */
#include "src/lib/logging_setup.h"

#include "src/app/app_handle.h"
#include "src/utils/log_service.h"

namespace parlen {

Status start_logging(const log::ConsoleFilter& console_filter, std::FILE* console,
                     const std::filesystem::path& log_dir) {
  auto file = log::LogFile::open(log_dir / log::kLogFileName);
  // Returns before install_outputs, so a failed open changes neither output.
  if (!file) return std::move(file).take_error();
  log::install_outputs(log::LogOutputs{console_filter, console, std::move(file).value()});
  return {};
}

void connect_log_forwarding(std::weak_ptr<AppHandle> app) {
  log::set_frontend_forwarder([app = std::move(app)](const log::FrontendLogRecord& record) {
    if (auto handle = app.lock())
      (void)handle->emit(kLogEvent, {{"message", record.message}, {"level", record.level}});
  });
}

}  // namespace parlen

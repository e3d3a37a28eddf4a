/*
 * Starts the speech library's backends and logs the devices it finds. The log sink goes in first,
 * so that messages from the backend start-up can already reach it. A failure ends the function
 * before any device is listed.
 */
#include "src/managers/transcription/backend_init.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "src/managers/transcription/log_target.h"
#include "src/speech_binding/transcribe_binding.h"
#include "src/utils/log.h"

namespace parlen {

void init_speech_library_backends() {
  install_transcribe_log_sink();
  if (auto initialised = init_transcribe_backends(); !initialised.ok()) {
    LOG_WARN(kTranscriptionLogTarget, "Parlen Speech backends failed to initialise: {}",
             initialised.error().to_string());
    return;
  }
  // The device list is gathered only for the log line, so it is skipped when that line would not
  // be written.
  if (!log::enabled(log::Level::Info, kTranscriptionLogTarget)) return;
  std::vector<std::string> names;
  for (const auto& device : list_transcribe_devices())
    names.push_back(fmt::format("{} ({})", device.name, device.backend));
  LOG_INFO(kTranscriptionLogTarget, "Parlen Speech initialised with {} compute device(s): [{}]", names.size(),
           fmt::join(names, ", "));
}

}  // namespace parlen

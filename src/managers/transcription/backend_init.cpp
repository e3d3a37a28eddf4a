#include "src/managers/transcription/backend_init.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "src/managers/transcription/log_target.h"
#include "src/speech_binding/transcribe_binding.h"
#include "src/utils/log.h"

namespace parlen {

void init_transcribe_backends() {
  transcribe_log_set(binding_log_sink, nullptr);
  if (const transcribe_status status = transcribe_init_backends_default(); status != 0) {
    const TranscribeError error = TranscribeError::from_status(status, std::string("init_backends_default"));
    LOG_WARN(kTranscriptionLogTarget, "Parlen Speech backends failed to initialise: {}", error.to_string());
    return;
  }
  if (!log::enabled(log::Level::Info, kTranscriptionLogTarget)) return;
  std::vector<std::string> names;
  for (const auto& device : list_transcribe_devices()) names.push_back(fmt::format("{} ({})", device.name, device.backend));
  LOG_INFO(kTranscriptionLogTarget, "Parlen Speech initialised with {} compute device(s): [{}]", names.size(),
           fmt::join(names, ", "));
}

}  // namespace parlen

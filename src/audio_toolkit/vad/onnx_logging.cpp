/*
 * Installs a sink that hands ONNX layer records to the application log when their level and target
 * are enabled there.
 */
#include "src/audio_toolkit/vad/onnx_logging.h"

#include "engines/onnx_runtime/onnx_log.h"
#include "src/utils/log.h"

namespace parlen::vad {

void route_onnx_logs() {
  onnx::set_log_sink([](onnx::LogLevel level, std::string_view target, std::string_view message) {
    // Levels convert by number, so both enums must number them alike.
    const auto l = static_cast<log::Level>(static_cast<int>(level));
    if (log::enabled(l, target)) log::write(l, target, message);
  });
}

}  // namespace parlen::vad

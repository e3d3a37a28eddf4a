#pragma once
// Sends the ONNX Runtime layer's log records to the application's log.

namespace parlen::vad {

void route_onnx_logs();

}  // namespace parlen::vad

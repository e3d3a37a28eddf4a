/*
 * Filters the speech library's device list down to GPUs and offers them beside fixed lists of
 * accelerator names.
 */
#include "src/managers/transcription/accelerators.h"

#include <mutex>

#include "src/managers/transcription/device_selection.h"
#include "src/speech_binding/transcribe_binding.h"

namespace parlen {

std::vector<GpuDeviceOption> gpu_options_of(const std::vector<DeviceInfo>& devices) {
  std::vector<GpuDeviceOption> options;
  for (const DeviceInfo& device : devices) {
    if (device.type != DeviceType::Gpu && device.type != DeviceType::IntegratedGpu) continue;
    // The shift divides by 1048576, so 8589934592 becomes 8192.
    options.push_back({device_identity(device), device_label(device), device.memory_total >> 20});
  }
  return options;
}

// Callers may keep the reference, since the static list lives as long as the process and is not
// changed once filled.
const std::vector<GpuDeviceOption>& gpu_device_options() {
  static std::once_flag once;
  static std::vector<GpuDeviceOption> options;
  std::call_once(once, [] { options = gpu_options_of(list_transcribe_devices()); });
  return options;
}

AvailableAccelerators list_available_accelerators() {
  // ONNX Runtime is linked from its CPU-only package here.
  return {{"auto", "cpu", "gpu"}, {"cpu"}, gpu_device_options()};
}

}  // namespace parlen

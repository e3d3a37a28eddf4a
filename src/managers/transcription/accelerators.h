#pragma once
// Which accelerators this build offers and which GPUs the speech library found, for the
// Advanced settings.

#include <cstdint>
#include <string>
#include <vector>

#include "src/speech_binding/records.h"

namespace parlen {

struct GpuDeviceOption {
  std::string id;  // device_identity, as stored in transcribe_gpu_device
  std::string name;
  uint64_t total_vram_mb = 0;
};

struct AvailableAccelerators {
  std::vector<std::string> transcribe;  // "auto", "cpu", "gpu"
  std::vector<std::string> ort;         // the ONNX Runtime providers of this build
  std::vector<GpuDeviceOption> gpu_devices;
};

// The GPUs (discrete or integrated) among `devices`, in device order.
std::vector<GpuDeviceOption> gpu_options_of(const std::vector<DeviceInfo>& devices);
// The speech library's GPUs, enumerated once per process (the first caller waits for it; the
// desktop start warms it on a thread of its own) and never refreshed.
const std::vector<GpuDeviceOption>& gpu_device_options();
AvailableAccelerators list_available_accelerators();

}  // namespace parlen

#pragma once
// Where speech models run: the stored accelerator choices applied at each load, the
// compute device named by --device-index, and the identity under which a chosen GPU is
// stored in the settings.

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "src/app/app_handle.h"
#include "src/settings/settings_types.h"
#include "src/speech_binding/records.h"

namespace parlen {

// Compact JSON array: backend, then "id" and the device id, or "name" and the device name.
std::string device_identity(const DeviceInfo& device);
// The description, or the name when the description is empty.
std::string device_label(const DeviceInfo& device);

// The device with that list index, when it can host a model (CPU, GPU, integrated GPU).
Result<DeviceInfo> choose_compute_device(const std::vector<DeviceInfo>& devices, uint64_t index);
Result<DeviceInfo> choose_compute_device(uint64_t index);

// With the setting `gpu` and a stored identity: the GPU it names, else none (automatic
// selection, with a warning when the stored device is gone).
std::optional<DeviceInfo> resolve_stored_gpu_device(const std::vector<DeviceInfo>& devices,
                                                    TranscribeAcceleratorSetting setting,
                                                    const std::optional<std::string>& stored);
std::optional<DeviceInfo> resolve_stored_gpu_device(TranscribeAcceleratorSetting setting,
                                                    const std::optional<std::string>& stored);

// The ONNX engines' process-wide accelerator choice, read by every ONNX session created.
OrtAcceleratorSetting onnx_accelerator();

// Stores the ONNX accelerator choice from the settings and logs both preferences; the
// speech library's choice is read again by its loader.
void apply_accelerator_settings(const AppSettings& settings);
void apply_accelerator_settings(AppHandle& app);

}  // namespace parlen

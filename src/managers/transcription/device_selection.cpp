/*
 * Matches user choices to the devices the speech library lists and holds the accelerator choice
 * for ONNX Runtime. A device is picked either by its index or by a stored identity string. An
 * unusable index is an error, while a stored GPU that has gone only causes a warning and an empty
 * result. The ONNX choice sits in one process-wide atomic, written when settings are applied and
 * read through onnx_accelerator.
 */
#include "src/managers/transcription/device_selection.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>

#include "engines/onnx_runtime/session.h"
#include "src/managers/transcription/log_target.h"
#include "src/settings/enum_names.h"
#include "src/settings/settings_store.h"
#include "src/speech_binding/transcribe_binding.h"
#include "src/utils/log.h"

namespace parlen {

namespace {

std::atomic<OrtAcceleratorSetting> g_onnx_accelerator{OrtAcceleratorSetting::Auto};

bool can_host_model(DeviceType type) {
  return type == DeviceType::Cpu || type == DeviceType::Gpu || type == DeviceType::IntegratedGpu;
}

bool is_gpu(DeviceType type) {
  return type == DeviceType::Gpu || type == DeviceType::IntegratedGpu;
}

}  // namespace

// Builds the text that stored choices are compared with, so a change of format would stop them
// matching. Backend "B" with id "7" gives ["B","id","7"]; without an id the name is used. The "id"
// or "name" tag keeps a name from matching an equal id.
std::string device_identity(const DeviceInfo& device) {
  nlohmann::json identity = nlohmann::json::array();
  identity.push_back(device.backend);
  if (device.device_id) {
    identity.push_back("id");
    identity.push_back(*device.device_id);
  } else {
    identity.push_back("name");
    identity.push_back(device.name);
  }
  return identity.dump();
}

std::string device_label(const DeviceInfo& device) {
  return device.description.empty() ? device.name : device.description;
}

Result<DeviceInfo> choose_compute_device(const std::vector<DeviceInfo>& devices, uint64_t index) {
  for (const auto& device : devices) {
    // Negative indices are skipped before the cast, which would turn -1 into a huge unsigned
    // number.
    if (!device.index || *device.index < 0 || static_cast<uint64_t>(*device.index) != index) continue;
    // The first device with this index settles the result; if its type cannot host a model, the
    // search does not go on.
    if (!can_host_model(device.type))
      return make_error(fmt::format("Device index {} ({}) cannot host a model", index, device.backend));
    return device;
  }
  return make_error(fmt::format("No compute device with index {} (see --list-devices)", index));
}

Result<DeviceInfo> choose_compute_device(uint64_t index) {
  return choose_compute_device(list_transcribe_devices(), index);
}

std::optional<DeviceInfo> resolve_stored_gpu_device(const std::vector<DeviceInfo>& devices,
                                                    TranscribeAcceleratorSetting setting,
                                                    const std::optional<std::string>& stored) {
  // An empty result without a warning means that no particular GPU was asked for.
  if (setting != TranscribeAcceleratorSetting::Gpu || !stored) return std::nullopt;
  for (const auto& device : devices) {
    if (is_gpu(device.type) && device_identity(device) == *stored) return device;
  }
  LOG_WARN(kTranscriptionLogTarget,
           "Stored transcribe GPU device '{}' is no longer available; using automatic device selection",
           *stored);
  return std::nullopt;
}

std::optional<DeviceInfo> resolve_stored_gpu_device(TranscribeAcceleratorSetting setting,
                                                    const std::optional<std::string>& stored) {
  // The same test as in the overload, made earlier so that devices are not enumerated when the
  // answer is already known.
  if (setting != TranscribeAcceleratorSetting::Gpu || !stored) return std::nullopt;
  return resolve_stored_gpu_device(list_transcribe_devices(), setting, stored);
}

OrtAcceleratorSetting onnx_accelerator() {
  return g_onnx_accelerator.load(std::memory_order_acquire);
}

// Only the ONNX choice is stored here; the transcribe accelerator is just logged. The enum value
// indexes the name table, so the two must keep the same order.
void apply_accelerator_settings(const AppSettings& settings) {
  LOG_INFO(
      kTranscriptionLogTarget,
      "Speech library accelerator preference set to {} (applies on the next model load)",
      EnumNames<TranscribeAcceleratorSetting>::values[static_cast<size_t>(settings.transcribe_accelerator)]
          .debug);
  g_onnx_accelerator.store(settings.ort_accelerator, std::memory_order_release);
  // The setting's values are the engines' accelerator values, in the same order.
  onnx::set_onnx_accelerator(static_cast<onnx::OnnxAccelerator>(settings.ort_accelerator));
  LOG_INFO(kTranscriptionLogTarget, "ORT accelerator set to: {}", stored_name(settings.ort_accelerator));
}

void apply_accelerator_settings(AppHandle& app) {
  apply_accelerator_settings(load_stored_settings(app));
}

}  // namespace parlen

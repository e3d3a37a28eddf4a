#include "src/audio_toolkit/audio/devices.h"

#include <optional>

namespace parlen::audio {

namespace {
using platform::audio::AudioHost;
using platform::audio::DeviceHandle;

struct Direction {
  Result<DeviceHandle> (AudioHost::*default_device)();
  bool (*supports)(AudioHost&, const DeviceHandle&);
};

bool has_input(AudioHost& host, const DeviceHandle& d) {
  auto ranges = host.supported_input_configs(d);
  return ranges.ok() && !ranges->empty();
}
bool has_output(AudioHost& host, const DeviceHandle& d) {
  auto out = host.supports_output(d);
  return out.ok() && *out;
}

constexpr Direction kInput{&AudioHost::default_input_device, &has_input};
constexpr Direction kOutput{&AudioHost::default_output_device, &has_output};

Result<std::vector<AudioDeviceInfo>> list_devices(AudioHost& host, const Direction& direction) {
  std::optional<std::string> default_name;
  if (auto def = (host.*direction.default_device)(); def.ok()) {
    if (auto name = host.device_name(*def); name.ok()) default_name = *name;
  }
  auto all = host.devices();
  if (!all.ok()) return std::move(all).take_error();
  std::vector<AudioDeviceInfo> out;
  for (const auto& device : *all) {
    if (!direction.supports(host, device)) continue;
    auto name = host.device_name(device);
    AudioDeviceInfo info;
    info.index = std::to_string(out.size());
    info.name = name.ok() ? *name : "Unknown";
    info.is_default = default_name && *default_name == info.name;
    info.device = device;
    out.push_back(std::move(info));
  }
  return out;
}
}  // namespace

Result<std::vector<AudioDeviceInfo>> list_input_devices(AudioHost& host) {
  return list_devices(host, kInput);
}
Result<std::vector<AudioDeviceInfo>> list_output_devices(AudioHost& host) {
  return list_devices(host, kOutput);
}

}  // namespace parlen::audio

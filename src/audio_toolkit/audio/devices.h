#pragma once
// Device listings of one direction, numbered among the listed devices only.

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/audio/audio_host.h"

namespace parlen::audio {

struct AudioDeviceInfo {
  std::string index;  // "0", "1", ...: position among the listed devices of the direction
  std::string name;   // "Unknown" when the name cannot be read
  bool is_default = false;
  platform::audio::DeviceHandle device;
};

Result<std::vector<AudioDeviceInfo>> list_input_devices(platform::audio::AudioHost& host);
Result<std::vector<AudioDeviceInfo>> list_output_devices(platform::audio::AudioHost& host);

}  // namespace parlen::audio

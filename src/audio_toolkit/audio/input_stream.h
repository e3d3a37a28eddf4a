#pragma once
// Opening the microphone: the input configuration for a device (remembered per recorder in
// the InputConfigCache), the input stream with its data and error callbacks, and the
// capture ring the stream fills.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/audio/audio_host.h"
#include "src/audio_toolkit/audio/capture_callback.h"
#include "src/audio_toolkit/audio/capture_ring.h"

namespace parlen::audio {

// The device name and input configuration of the last successful open, so that reopening
// the same device skips the configuration enumeration. `mutex` guards both fields and is
// held only while comparing or storing, never while talking to the device.
struct InputConfigCache {
  std::mutex mutex;
  std::optional<std::string> device_name;
  std::optional<platform::audio::InputConfig> config;
};

struct OpenedInputStream {
  std::unique_ptr<platform::audio::InputStream> stream;  // dropping it stops capture
  uint32_t sample_rate = 0;
  std::shared_ptr<CaptureRing> ring;  // the worker's reading end
};

// The preferred input configuration: the device default's rate with the best-scored
// sample format (F32, then I16, then I32) among the ranges that contain that rate.
Result<platform::audio::InputConfig> choose_input_config(platform::audio::AudioHost& host,
                                                         const platform::audio::DeviceHandle& device);

Result<OpenedInputStream> open_input_stream(platform::audio::AudioHost& host,
                                            const platform::audio::DeviceHandle& device,
                                            InputConfigCache& cache, std::optional<size_t> selected_channel,
                                            std::shared_ptr<CaptureControl> control,
                                            std::shared_ptr<std::atomic<bool>> stream_failed);

}  // namespace parlen::audio

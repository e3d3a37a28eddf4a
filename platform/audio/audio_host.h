#pragma once
// The audio device layer: devices, their input configurations, capture and playback
// streams, device-change notification and the output mute. The application talks to
// sound hardware only through this interface; platform/linux implements it over
// PulseAudio and platform/fake feeds synthetic buffers for tests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace parlen::platform::audio {

// The error text of every query while no sound server runs (PulseAudio, PipeWire's PulseAudio
// server): a host that follows its server fails with it until one is there.
inline constexpr std::string_view kNoSoundServer = "No sound server is running";

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...: the names logs and error texts print.
std::string_view sample_format_name(SampleFormat format);
// Bytes one sample of the format occupies in a delivered buffer.
size_t sample_format_bytes(SampleFormat format);

struct BufferSizeRange {
  uint32_t min_frames = 0;
  uint32_t max_frames = 0;
  bool operator==(const BufferSizeRange&) const = default;
};

struct InputConfig {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  std::optional<BufferSizeRange> buffer_size;  // none: the layer reports no range
  bool operator==(const InputConfig&) const = default;
};

struct InputConfigRange {
  uint32_t min_sample_rate = 0;
  uint32_t max_sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  std::optional<BufferSizeRange> buffer_size;
};

// One device as the layer knows it: a stable identifier (a PulseAudio source or sink
// name) and whether it was obtained as the system's default device.
struct DeviceHandle {
  std::string id;
  bool is_default = false;
  bool operator==(const DeviceHandle&) const = default;
};

// Receives one buffer of interleaved samples in the stream's format: `sample_count`
// samples (not frames) at `data`. Runs on the layer's real-time thread.
using InputDataCallback = std::function<void(const void* data, size_t sample_count)>;
// Called for any stream error, including the device going away; may run on the
// real-time thread or on the layer's notification thread.
using StreamErrorCallback = std::function<void(std::string_view error)>;

// A built input stream. Capture begins with start(); dropping the object stops it and
// guarantees that neither callback runs afterwards.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Status start() = 0;
};

// A playback stream of 32-bit float interleaved samples.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual uint32_t sample_rate() const = 0;
  virtual uint16_t channels() const = 0;
  // Queues samples (a whole number of frames); blocks while the device's buffer is full.
  virtual Status write(std::span<const float> interleaved) = 0;
  // Blocks until everything written has been played.
  virtual Status drain() = 0;
};

// Keeps a device-change subscription alive; dropping it ends the notifications.
class Subscription {
 public:
  virtual ~Subscription() = default;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;

  // Every device of both directions, in the order the layer gives them.
  virtual Result<std::vector<DeviceHandle>> devices() = 0;
  // The system's default device of a direction (is_default set); an error when there is none.
  virtual Result<DeviceHandle> default_input_device() = 0;
  virtual Result<DeviceHandle> default_output_device() = 0;
  virtual Result<std::string> device_name(const DeviceHandle& device) = 0;

  virtual Result<InputConfig> default_input_config(const DeviceHandle& device) = 0;
  // Empty for a device without input.
  virtual Result<std::vector<InputConfigRange>> supported_input_configs(const DeviceHandle& device) = 0;
  // Whether the device offers at least one output configuration.
  virtual Result<bool> supports_output(const DeviceHandle& device) = 0;

  // `buffer_frames` is the wanted period (0: the layer's default).
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const DeviceHandle& device,
                                                                  const InputConfig& config,
                                                                  InputDataCallback on_data,
                                                                  StreamErrorCallback on_error) = 0;
  // Opens playback on a device in its default output format (rate and channels).
  virtual Result<std::unique_ptr<OutputStream>> open_output_stream(const DeviceHandle& device) = 0;

  // `on_change` runs on the layer's notification thread whenever a device appears,
  // disappears or a default device changes.
  virtual Result<std::unique_ptr<Subscription>> subscribe_device_changes(std::function<void()> on_change) = 0;

  // Mute state of the system's default output device.
  virtual Result<bool> output_muted() = 0;
  virtual Status set_output_muted(bool muted) = 0;
};

}  // namespace parlen::platform::audio

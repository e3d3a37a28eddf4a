#pragma once
// A sound system without hardware: devices are described by the test, capture streams
// deliver the buffers the test queues (from a pump thread standing in for the real-time
// thread), playback is recorded, and every operation can be made to fail.
//
// Threads: each started input stream runs one pump thread that calls the stream's data
// callback; mutex_ guards every member below it. The callbacks are never called with
// mutex_ held.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/audio/audio_host.h"

namespace parlen::platform::fake {

using namespace parlen::platform::audio;

class FakeAudioHost : public AudioHost {
 public:
  struct Device {
    std::string id;
    std::optional<std::string> name;             // none: the name cannot be read
    std::optional<InputConfig> default_input;    // none: no default input configuration
    std::vector<InputConfigRange> input_ranges;  // empty: the device has no input
    bool input_ranges_fail = false;              // the range query fails
    bool has_output = false;
    uint32_t output_rate = 48000;
    uint16_t output_channels = 2;
  };

  // What one output stream played (streams that played nothing are not recorded).
  struct Playback {
    std::string device_id;
    std::vector<float> samples;
  };

  FakeAudioHost() = default;
  ~FakeAudioHost() override;

  // A one-device machine: "Fake Microphone" (mono F32 at `rate`), default in and out.
  static std::shared_ptr<FakeAudioHost> with_microphone(uint32_t rate = 16000, uint16_t channels = 1);

  void add_device(Device device);
  void remove_device(const std::string& id);
  void set_default_input(std::optional<std::string> id);
  void set_default_output(std::optional<std::string> id);

  // Injectable failures (empty optional: the operation works).
  void fail_devices(std::optional<std::string> error);
  void fail_build(std::optional<std::string> error);
  // The next `count` stream builds fail with `error`, later ones work.
  void fail_next_builds(int count, std::string error);
  void fail_start(std::optional<std::string> error);
  void fail_output(std::optional<std::string> error);

  // Queues raw interleaved bytes in the stream's format for the capture pump.
  void feed_bytes(std::vector<uint8_t> bytes, size_t sample_count);
  // Queues 32-bit float samples (the stream's format must be F32) as buffers of at most
  // `buffer_samples` each.
  void feed(const std::vector<float>& samples, size_t buffer_samples = 1024);
  // The pump delivers audio this many times faster than real time (0: as fast as it can).
  // Pacing keeps a recorder's two-second ring from overflowing in tests that feed seconds.
  void set_pace(double speedup);
  // Blocks until every queued buffer has been handed to a data callback.
  void wait_until_fed();
  // While stalled the pump calls nothing (a device that stopped delivering).
  void stall(bool stalled);
  // Calls the error callback of every running stream.
  void raise_stream_error(std::string_view error);

  int streams_built() const;
  int device_listings() const;
  // The device the last input stream was built for.
  std::optional<std::string> last_stream_device() const;
  int running_streams() const;
  int input_config_queries() const;
  std::vector<Playback> playbacks() const;
  std::optional<InputConfig> last_stream_config() const;
  bool muted() const;
  void set_muted_state(bool muted);
  int mute_calls() const;
  void notify_device_change();

  Result<std::vector<DeviceHandle>> devices() override;
  Result<DeviceHandle> default_input_device() override;
  Result<DeviceHandle> default_output_device() override;
  Result<std::string> device_name(const DeviceHandle& device) override;
  Result<InputConfig> default_input_config(const DeviceHandle& device) override;
  Result<std::vector<InputConfigRange>> supported_input_configs(const DeviceHandle& device) override;
  Result<bool> supports_output(const DeviceHandle& device) override;
  Result<std::unique_ptr<InputStream>> build_input_stream(const DeviceHandle& device,
                                                          const InputConfig& config,
                                                          InputDataCallback on_data,
                                                          StreamErrorCallback on_error) override;
  Result<std::unique_ptr<OutputStream>> open_output_stream(const DeviceHandle& device) override;
  Result<std::unique_ptr<Subscription>> subscribe_device_changes(std::function<void()> on_change) override;
  Result<bool> output_muted() override;
  Status set_output_muted(bool muted) override;

 private:
  class FakeInputStream;
  class FakeOutputStream;
  class FakeSubscription;
  struct Buffer {
    std::vector<uint8_t> bytes;
    size_t sample_count = 0;
  };

  const Device* find_locked(const std::string& id) const;
  // Pump side: takes the next queued buffer, or returns false when none is queued.
  bool next_buffer(Buffer& out);
  void buffer_done();
  void stream_stopped(FakeInputStream* stream);
  void stream_started(FakeInputStream* stream);
  void record_playback(std::string device_id, std::span<const float> samples);

  mutable std::mutex mutex_;
  std::condition_variable fed_cv_;
  std::vector<Device> devices_;
  std::optional<std::string> default_input_;
  std::optional<std::string> default_output_;
  std::optional<std::string> devices_error_, build_error_, start_error_, output_error_;
  std::deque<Buffer> queue_;
  int in_flight_ = 0;
  std::atomic<bool> stalled_{false};
  std::atomic<double> pace_{20.0};
  std::vector<FakeInputStream*> running_;
  int streams_built_ = 0;
  int failing_builds_ = 0;
  std::string failing_build_error_;
  int device_listings_ = 0;
  std::optional<std::string> last_stream_device_;
  int config_queries_ = 0;
  std::optional<InputConfig> last_config_;
  std::vector<Playback> playbacks_;
  bool muted_ = false;
  int mute_calls_ = 0;
  std::map<int, std::function<void()>> change_listeners_;
  int next_listener_ = 0;
};

}  // namespace parlen::platform::fake

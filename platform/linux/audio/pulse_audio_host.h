#pragma once
// The audio device layer over PulseAudio (also served by PipeWire's PulseAudio server).
// Sources are the input devices ("in:<source name>"), sinks the output devices
// ("out:<sink name>"); a device's name is its description.
//
// Threads: one PulseAudio threaded main loop runs every callback. Queries from other
// threads take the loop's lock and wait for their answer; nothing here may be called from
// a loop callback. Capture data callbacks run on the loop thread and only touch the
// caller's lock-free ring. Device-change listeners run on a notifier thread of our own
// (listeners_mutex_ guards the listener list and the pending flag), so they may query the
// host again.

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/audio/audio_host.h"

struct pa_threaded_mainloop;
struct pa_context;

namespace parlen::platform::linux_audio {

using namespace parlen::platform::audio;

class PulseAudioHost : public AudioHost, public std::enable_shared_from_this<PulseAudioHost> {
 public:
  // Connects to the user's sound server (no autospawn). Fails with the server's error text.
  static Result<std::shared_ptr<PulseAudioHost>> connect(const std::string& application_name = "Parlen");
  ~PulseAudioHost() override;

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

  // Loop plumbing shared with the stream classes.
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  std::string server_error() const;

 private:
  class PulseInputStream;
  class PulseOutputStream;
  class PulseSubscription;
  struct DeviceInfo;

  PulseAudioHost() = default;
  Result<std::vector<DeviceInfo>> list_kind(bool sources);
  Result<DeviceInfo> find(const DeviceHandle& device);
  Result<std::string> default_name(bool source);
  void on_server_event();
  void notifier_loop();
  void remove_listener(int id);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::string application_name_;

  std::mutex listeners_mutex_;
  std::condition_variable listeners_cv_;
  std::map<int, std::function<void()>> listeners_;
  int next_listener_ = 0;
  bool change_pending_ = false;
  bool subscribed_ = false;
  bool stopping_ = false;
  std::thread notifier_;
};

}  // namespace parlen::platform::linux_audio

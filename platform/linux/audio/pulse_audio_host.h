#pragma once
// The audio device layer over PulseAudio (also served by PipeWire's PulseAudio server).
// Sources are the input devices ("in:<source name>"), sinks the output devices
// ("out:<sink name>"); a device's name is its description.
//
// A host made by `follow` outlives its sound server: when the server is missing at start, or
// goes away later (a restart, a login race with PipeWire's PulseAudio service), it retries the
// connection every second on the loop thread; while no server is connected every query fails
// with kNoServer, and device-change listeners hear of each connect and each loss.
//
// Threads: one PulseAudio threaded main loop runs every callback. Queries from other
// threads take the loop's lock and wait for their answer; nothing here may be called from
// a loop callback. Capture data callbacks run on the loop thread and only touch the
// caller's lock-free ring. Device-change listeners run on a notifier thread of our own
// (Notices::mutex guards the listener list and the flags), so they may query the host again.
// That thread shares the Notices block rather than the host, so a listener may even drop the
// last reference to the host.

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/audio_host.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_mainloop_api;
struct pa_time_event;

namespace parlen::platform::linux_audio {

using namespace parlen::platform::audio;

class PulseAudioHost : public AudioHost, public std::enable_shared_from_this<PulseAudioHost> {
 public:
  // Connects to the user's sound server (no autospawn). Fails with the server's error text.
  static Result<std::shared_ptr<PulseAudioHost>> connect(const std::string& application_name = "Parlen");
  // A host that connects whenever a server is there (see above). Fails only when the loop
  // itself cannot be made.
  static Result<std::shared_ptr<PulseAudioHost>> follow(const std::string& application_name = "Parlen");
  static constexpr std::string_view kNoServer = kNoSoundServer;

  // Whether a server is connected right now.
  bool connected();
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
  static Result<std::shared_ptr<PulseAudioHost>> make(const std::string& application_name, bool reconnect);
  // Loop thread (or loop lock held): starts a fresh context; its state callback takes over.
  void begin_connect();
  static void on_context_state(pa_context* context, void* user);
  static void on_retry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* user);
  void schedule_retry();
  void subscribe_locked();
  // Loop lock held: an error when no server is connected.
  Status require_server() const;
  Result<std::vector<DeviceInfo>> list_kind(bool sources);
  Result<DeviceInfo> find(const DeviceHandle& device);
  Result<std::string> default_name(bool source);
  void on_server_event();
  struct Notices {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<int, std::function<void()>> listeners;
    int next_listener = 0;
    bool change_pending = false;
    bool subscribed = false;
    bool stopping = false;
  };
  static void notifier_loop(std::shared_ptr<Notices> notices);
  void remove_listener(int id);

  // The loop lock guards these: the current context (replaced on every reconnect), the
  // contexts that failed and wait to be released, the retry timer and the connection flags.
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::vector<pa_context*> failed_contexts_;
  pa_time_event* retry_ = nullptr;
  bool reconnect_ = false;
  bool ready_ = false;
  bool settled_ = false;  // the first connection attempt has ended either way
  std::string application_name_;

  std::shared_ptr<Notices> notices_ = std::make_shared<Notices>();
  std::thread notifier_;
};

}  // namespace parlen::platform::linux_audio

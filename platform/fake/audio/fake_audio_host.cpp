/*
 * Moves capture audio through one queue held by the host: feed() and feed_bytes() append to it and
 * the pump thread of each started input stream pops from its front, so two running streams would
 * share the buffers out rather than each get a copy. A popped buffer counts as in flight until its
 * callback returns, which is what wait_until_fed() waits on. Streams and subscriptions hold a
 * plain reference to the host and call back into it when destroyed, so the host must outlive them.
 * Injected errors are checked under mutex_ at the start of the operation they affect.
 */
#include "platform/fake/audio/fake_audio_host.h"

#include <algorithm>
#include <chrono>

#include "platform/fake/locked_access.h"

namespace parlen::platform::fake {

// The pump stands in for the device's real-time thread: it hands queued buffers to the
// data callback and, when nothing is queued, calls it with an empty buffer every
// millisecond so that the pause handshake of a stopping recorder completes.
class FakeAudioHost::FakeInputStream : public InputStream {
 public:
  FakeInputStream(FakeAudioHost& host, InputConfig config, InputDataCallback on_data,
                  StreamErrorCallback on_error)
      : host_(host), config_(config), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
  // Must not run on the pump thread itself, for instance from inside the data callback, because a
  // thread cannot join itself.
  ~FakeInputStream() override {
    // Has to come before the join: run() ends only when it sees this flag cleared, and it looks
    // between callbacks, so the join also waits for a callback or sleep in progress.
    running_ = false;
    // Not joinable when start() was never called or failed.
    if (pump_.joinable()) pump_.join();
    // Harmless for a stream that never started, since erasing an absent pointer changes nothing.
    host_.stream_stopped(this);
  }

  Status start() override {
    {
      // The lock ends with this block because stream_started() takes the same non-recursive mutex.
      // A refused start leaves no thread and no entry in the host's list.
      std::lock_guard lock(host_.mutex_);
      if (host_.start_error_) return make_error(*host_.start_error_);
    }
    // Set before the thread exists; otherwise run() could find it false and return at once.
    running_ = true;
    host_.stream_started(this);
    pump_ = std::thread([this] { run(); });
    return {};
  }

  // Runs the error callback on the caller's thread, not on the pump.
  void raise(std::string_view error) {
    if (on_error_) on_error_(error);
  }

 private:
  void run() {
    Buffer buffer;
    while (running_) {
      // A stall leaves the queue untouched, so wait_until_fed() keeps blocking while buffers are
      // queued. The loop still rechecks running_, so a stalled stream can be destroyed.
      if (host_.stalled_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (host_.next_buffer(buffer)) {
        on_data_(buffer.bytes.data(), buffer.sample_count);
        // Reported only after the callback has returned, so wait_until_fed() also waits for the
        // consumer to finish with the last buffer. The pacing sleep comes afterwards and does not
        // delay the waiter.
        host_.buffer_done();
        const double pace = host_.pace_;
        if (pace > 0 && config_.sample_rate > 0 && config_.channels > 0) {
          // sample_count covers all channels together, hence the division by channels. For
          // example, 1024 mono samples at 16000 Hz last 64 ms, and at a pace of 20 the pump sleeps
          // 3.2 ms.
          const double seconds = double(buffer.sample_count) / config_.channels / config_.sample_rate / pace;
          std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        }
      } else {
        on_data_(nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  FakeAudioHost& host_;
  InputConfig config_;
  InputDataCallback on_data_;
  StreamErrorCallback on_error_;
  std::atomic<bool> running_{false};
  std::thread pump_;
};

class FakeAudioHost::FakeOutputStream : public OutputStream {
 public:
  FakeOutputStream(FakeAudioHost& host, std::string device_id, uint32_t rate, uint16_t channels)
      : host_(host), device_id_(std::move(device_id)), rate_(rate), channels_(channels) {}
  // The recording reaches the host only here, so playbacks() shows nothing of a stream that is
  // still open. This takes mutex_, so an output stream must not be destroyed while that is held.
  ~FakeOutputStream() override {
    if (!written_.empty()) host_.record_playback(device_id_, written_);
  }
  uint32_t sample_rate() const override { return rate_; }
  uint16_t channels() const override { return channels_; }
  Status write(std::span<const float> interleaved) override {
    written_.insert(written_.end(), interleaved.begin(), interleaved.end());
    return {};
  }
  // write() has already taken the samples, so there is nothing left to wait for.
  Status drain() override { return {}; }

 private:
  FakeAudioHost& host_;
  std::string device_id_;
  uint32_t rate_;
  uint16_t channels_;
  std::vector<float> written_;
};

class FakeAudioHost::FakeSubscription : public Subscription {
 public:
  FakeSubscription(FakeAudioHost& host, int id) : host_(host), id_(id) {}
  ~FakeSubscription() override {
    // Guards the map against a concurrent subscribe or notify; the owner must therefore not
    // release a subscription with mutex_ held.
    std::lock_guard lock(host_.mutex_);
    host_.change_listeners_.erase(id_);
  }

 private:
  FakeAudioHost& host_;
  int id_;
};

FakeAudioHost::~FakeAudioHost() = default;

// Holds no lock itself because each setter takes mutex_. The speakers keep the Device defaults of
// 48000 Hz and two channels, whatever rate and channels are passed for the microphone.
std::shared_ptr<FakeAudioHost> FakeAudioHost::with_microphone(uint32_t rate, uint16_t channels) {
  auto host = std::make_shared<FakeAudioHost>();
  Device mic;
  mic.id = "fake-mic";
  mic.name = "Fake Microphone";
  mic.default_input = InputConfig{rate, channels, SampleFormat::F32, BufferSizeRange{64, 8192}};
  mic.input_ranges = {InputConfigRange{rate, rate, channels, SampleFormat::F32, BufferSizeRange{64, 8192}}};
  host->add_device(mic);
  Device speakers;
  speakers.id = "fake-speakers";
  speakers.name = "Fake Speakers";
  speakers.has_output = true;
  host->add_device(speakers);
  host->set_default_input("fake-mic");
  host->set_default_output("fake-speakers");
  return host;
}

// Ids are not checked for duplicates: lookups would find the first match, devices() would list
// both and remove_device() would erase both.
void FakeAudioHost::add_device(Device device) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(device));
}

// Leaves the default ids alone. If the removed device was a default, the default query fails until
// a device with that id is added again. Streams already built on it keep running.
void FakeAudioHost::remove_device(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(devices_, [&](const Device& d) { return d.id == id; });
}

void FakeAudioHost::set_default_input(std::optional<std::string> id) {
  fake::write_locked(mutex_, default_input_, std::move(id));
}
void FakeAudioHost::set_default_output(std::optional<std::string> id) {
  fake::write_locked(mutex_, default_output_, std::move(id));
}
void FakeAudioHost::fail_devices(std::optional<std::string> error) {
  fake::write_locked(mutex_, devices_error_, std::move(error));
}
void FakeAudioHost::fail_build(std::optional<std::string> error) {
  fake::write_locked(mutex_, build_error_, std::move(error));
}
// Replaces any count still pending instead of adding to it.
void FakeAudioHost::fail_next_builds(int count, std::string error) {
  std::lock_guard lock(mutex_);
  failing_builds_ = count;
  failing_build_error_ = std::move(error);
}
void FakeAudioHost::fail_start(std::optional<std::string> error) {
  fake::write_locked(mutex_, start_error_, std::move(error));
}
void FakeAudioHost::fail_output(std::optional<std::string> error) {
  fake::write_locked(mutex_, output_error_, std::move(error));
}

// Does not wake the pump, which polls the queue about every millisecond when idle. sample_count
// goes to the callback as given, so it must match the bytes and the format.
void FakeAudioHost::feed_bytes(std::vector<uint8_t> bytes, size_t sample_count) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Buffer{std::move(bytes), sample_count});
}

// Splits the samples in order, with a shorter last buffer: 2500 samples at 1024 per buffer give
// 1024, 1024 and 452. Empty input queues nothing. Each buffer is queued under its own lock, so a
// running pump can take the first before the last is added.
void FakeAudioHost::feed(const std::vector<float>& samples, size_t buffer_samples) {
  // A size of 0 would never advance the loop below.
  buffer_samples = std::max<size_t>(buffer_samples, 1);
  for (size_t at = 0; at < samples.size(); at += buffer_samples) {
    const size_t n = std::min(buffer_samples, samples.size() - at);
    std::vector<uint8_t> bytes(n * sizeof(float));
    std::memcpy(bytes.data(), samples.data() + at, bytes.size());
    feed_bytes(std::move(bytes), n);
  }
}

void FakeAudioHost::set_pace(double speedup) {
  pace_ = speedup;
}

// Returns at once when nothing is queued or in flight. Otherwise it needs a started stream that is
// not stalled, as there is no timeout.
void FakeAudioHost::wait_until_fed() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: the last buffer leaves it before its callback runs, and
  // in_flight_ covers that gap.
  fed_cv_.wait(lock, [&] { return queue_.empty() && in_flight_ == 0; });
}

void FakeAudioHost::stall(bool stalled) {
  stalled_ = stalled;
}

// Works on a copy of the list so that the error callbacks run without mutex_ and can call the host
// again.
void FakeAudioHost::raise_stream_error(std::string_view error) {
  std::vector<FakeInputStream*> streams;
  {
    std::lock_guard lock(mutex_);
    streams = running_;
  }
  for (auto* s : streams) s->raise(error);
}

bool FakeAudioHost::next_buffer(Buffer& out) {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  // Raised under the same lock as the pop, so a waiter cannot see an empty queue and a zero count
  // while a buffer is undelivered.
  ++in_flight_;
  return true;
}

void FakeAudioHost::buffer_done() {
  std::lock_guard lock(mutex_);
  --in_flight_;
  fed_cv_.notify_all();
}

void FakeAudioHost::stream_started(FakeInputStream* stream) {
  std::lock_guard lock(mutex_);
  running_.push_back(stream);
}

void FakeAudioHost::stream_stopped(FakeInputStream* stream) {
  std::lock_guard lock(mutex_);
  std::erase(running_, stream);
}

void FakeAudioHost::record_playback(std::string device_id, std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  playbacks_.push_back(Playback{std::move(device_id), {samples.begin(), samples.end()}});
}

// Counts the builds that succeeded; injected failures and unknown devices are left out.
int FakeAudioHost::streams_built() const {
  return fake::read_locked(mutex_, streams_built_);
}
int FakeAudioHost::device_listings() const {
  return fake::read_locked(mutex_, device_listings_);
}
std::optional<std::string> FakeAudioHost::last_stream_device() const {
  return fake::read_locked(mutex_, last_stream_device_);
}
int FakeAudioHost::running_streams() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(running_.size());
}
int FakeAudioHost::input_config_queries() const {
  return fake::read_locked(mutex_, config_queries_);
}
std::vector<FakeAudioHost::Playback> FakeAudioHost::playbacks() const {
  return fake::read_locked(mutex_, playbacks_);
}
std::optional<InputConfig> FakeAudioHost::last_stream_config() const {
  return fake::read_locked(mutex_, last_config_);
}
bool FakeAudioHost::muted() const {
  return fake::read_locked(mutex_, muted_);
}
// Plays a mute change from outside: it is not counted in mute_calls() and ignores an injected
// output error.
void FakeAudioHost::set_muted_state(bool muted) {
  fake::write_locked(mutex_, muted_, muted);
}
int FakeAudioHost::mute_calls() const {
  return fake::read_locked(mutex_, mute_calls_);
}

// Calls the listeners that were subscribed when the round began, on the caller's thread. Copying
// them first lets a listener subscribe or unsubscribe without deadlocking on mutex_.
void FakeAudioHost::notify_device_change() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, f] : change_listeners_) listeners.push_back(f);
  }
  for (auto& f : listeners) f();
}

// The caller must hold mutex_ and use the result only while holding it, because adding or removing
// a device can move or destroy the element pointed to.
const FakeAudioHost::Device* FakeAudioHost::find_locked(const std::string& id) const {
  for (const auto& d : devices_)
    if (d.id == id) return &d;
  return nullptr;
}

Result<std::vector<DeviceHandle>> FakeAudioHost::devices() {
  std::lock_guard lock(mutex_);
  // Counted before the error check, so failed listings are included.
  ++device_listings_;
  if (devices_error_) return make_error(*devices_error_);
  std::vector<DeviceHandle> out;
  // The flag is false even for a default device; the two default queries are what return it as
  // true.
  for (const auto& d : devices_) out.push_back(DeviceHandle{d.id, false});
  return out;
}

Result<DeviceHandle> FakeAudioHost::default_input_device() {
  std::lock_guard lock(mutex_);
  // An id that names no present device gets the same error as no default at all.
  if (!default_input_ || !find_locked(*default_input_)) return make_error("no default input device");
  return DeviceHandle{*default_input_, true};
}

Result<DeviceHandle> FakeAudioHost::default_output_device() {
  std::lock_guard lock(mutex_);
  if (!default_output_ || !find_locked(*default_output_)) return make_error("no default output device");
  return DeviceHandle{*default_output_, true};
}

Result<std::string> FakeAudioHost::device_name(const DeviceHandle& device) {
  std::lock_guard lock(mutex_);
  const Device* d = find_locked(device.id);
  if (!d) return make_error("device not found: " + device.id);
  if (!d->name) return make_error("cannot read the name of device " + device.id);
  return *d->name;
}

Result<InputConfig> FakeAudioHost::default_input_config(const DeviceHandle& device) {
  std::lock_guard lock(mutex_);
  // Counts failed queries too; supported_input_configs() is not counted.
  ++config_queries_;
  const Device* d = find_locked(device.id);
  if (!d) return make_error("device not found: " + device.id);
  if (!d->default_input) return make_error("device " + device.id + " has no input configuration");
  return *d->default_input;
}

Result<std::vector<InputConfigRange>> FakeAudioHost::supported_input_configs(const DeviceHandle& device) {
  std::lock_guard lock(mutex_);
  const Device* d = find_locked(device.id);
  if (!d) return make_error("device not found: " + device.id);
  if (d->input_ranges_fail) return make_error("cannot enumerate the configurations of " + device.id);
  return d->input_ranges;
}

Result<bool> FakeAudioHost::supports_output(const DeviceHandle& device) {
  std::lock_guard lock(mutex_);
  const Device* d = find_locked(device.id);
  if (!d) return make_error("device not found: " + device.id);
  return d->has_output;
}

// Creates the stream without starting it: no callback runs until start(). The config is stored as
// given and not compared with the device's ranges.
Result<std::unique_ptr<InputStream>> FakeAudioHost::build_input_stream(const DeviceHandle& device,
                                                                       const InputConfig& config,
                                                                       InputDataCallback on_data,
                                                                       StreamErrorCallback on_error) {
  {
    std::lock_guard lock(mutex_);
    // The lasting error comes first, so while it is set the failing_builds_ count is not used up.
    // With fail_next_builds(2, e) alone, two builds fail and the third works.
    if (build_error_) return make_error(*build_error_);
    if (failing_builds_ > 0) {
      --failing_builds_;
      return make_error(failing_build_error_);
    }
    if (!find_locked(device.id)) return make_error("device not found: " + device.id);
    // Reached only by a successful build, so a failure leaves the count, config and device of the
    // previous one in place.
    ++streams_built_;
    last_config_ = config;
    last_stream_device_ = device.id;
  }
  return std::unique_ptr<InputStream>(
      std::make_unique<FakeInputStream>(*this, config, std::move(on_data), std::move(on_error)));
}

Result<std::unique_ptr<OutputStream>> FakeAudioHost::open_output_stream(const DeviceHandle& device) {
  std::lock_guard lock(mutex_);
  if (output_error_) return make_error(*output_error_);
  const Device* d = find_locked(device.id);
  if (!d || !d->has_output) return make_error("no output device " + device.id);
  // Rate and channels are copied into the stream, so it does not depend on the device entry after
  // the lock is released.
  return std::unique_ptr<OutputStream>(
      std::make_unique<FakeOutputStream>(*this, device.id, d->output_rate, d->output_channels));
}

Result<std::unique_ptr<Subscription>> FakeAudioHost::subscribe_device_changes(
    std::function<void()> on_change) {
  std::lock_guard lock(mutex_);
  // Ids are not reused, so destroying an old subscription cannot erase a newer listener. The map
  // is ordered by id, so listeners are called in order of subscription.
  const int id = next_listener_++;
  change_listeners_[id] = std::move(on_change);
  return std::unique_ptr<Subscription>(std::make_unique<FakeSubscription>(*this, id));
}

Result<bool> FakeAudioHost::output_muted() {
  std::lock_guard lock(mutex_);
  if (output_error_) return make_error(*output_error_);
  return muted_;
}

Status FakeAudioHost::set_output_muted(bool muted) {
  std::lock_guard lock(mutex_);
  // Counts attempts, including those the injected error refuses.
  ++mute_calls_;
  if (output_error_) return make_error(*output_error_);
  muted_ = muted;
  return {};
}

}  // namespace parlen::platform::fake

/*
 * Serves capture, playback, device queries and change notices through one PulseAudio context that
 * runs on a threaded main loop. A query takes the loop lock, starts an asynchronous operation and
 * sleeps in wait_for until a loop callback fills a struct on the caller's stack and signals. When
 * the server is lost, a following host keeps its loop and swaps in a new context from a timer.
 * Server events only set a flag in the shared Notices block; a separate thread then calls the
 * listeners, so they may query the host. Where both locks are needed, the loop lock is taken
 * before Notices::mutex, and the mutex is never held while taking the loop lock.
 */
#include "platform/linux/audio/pulse_audio_host.h"

#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <array>
#include <atomic>

namespace parlen::platform::linux_audio {

namespace {
constexpr std::string_view kInputPrefix = "in:";
constexpr std::string_view kOutputPrefix = "out:";
constexpr uint32_t kMaxRate = PA_RATE_MAX;
// Capture period: short buffers keep the first audio quick (with the server's default
// attributes the first read can come about two seconds late).
constexpr pa_usec_t kFragmentUsec = 10000;
// How often a host that follows the server tries to reach it while there is none.
constexpr pa_usec_t kRetryUsec = 1000000;

// The capturable formats and their PulseAudio names, in the order offered.
struct FormatPair {
  SampleFormat format;
  pa_sample_format_t pulse;
};
// Shared by both conversions and by supported_input_configs, so a format added here is at once
// offered, accepted and reported.
constexpr std::array<FormatPair, 4> kCaptureFormats = {{
    {SampleFormat::F32, PA_SAMPLE_FLOAT32LE},
    {SampleFormat::I16, PA_SAMPLE_S16LE},
    {SampleFormat::I32, PA_SAMPLE_S32LE},
    {SampleFormat::U8, PA_SAMPLE_U8},
}};

// Names only the sample type of a device's native format. Byte order may be dropped because
// capture streams ask for the formats of the table, never for the device's own layout. Formats
// with no counterpart, such as A-law, are reported as I16.
SampleFormat from_pulse(pa_sample_format_t f) {
  for (const auto& p : kCaptureFormats)
    if (p.pulse == f) return p.format;
  switch (f) {
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24_32LE:
      return SampleFormat::I24;
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::F32;
    case PA_SAMPLE_S16BE:
      return SampleFormat::I16;
    case PA_SAMPLE_S32BE:
      return SampleFormat::I32;
    default:
      return SampleFormat::I16;
  }
}

// Empty for a format outside the table, I24 among them; build_input_stream turns that into an
// error.
std::optional<pa_sample_format_t> to_pulse(SampleFormat f) {
  for (const auto& p : kCaptureFormats)
    if (p.format == f) return p.pulse;
  return std::nullopt;
}

// Holds the loop lock for a scope (never on the loop thread).
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }

 private:
  pa_threaded_mainloop* loop_;
};

// Waits (loop lock held) until an operation is done, then releases it.
void wait_for(pa_threaded_mainloop* loop, pa_operation* op) {
  // The wait gives up the loop lock while it sleeps, which lets the callbacks run. Any signal on
  // the loop wakes it, including one meant for another waiter, so the state is tested again each
  // time. An operation cancelled by a lost connection also ends the loop.
  if (!op) return;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
  pa_operation_unref(op);
}
}  // namespace

// A copy of the fields needed from a source or sink record, because PulseAudio's own record is
// valid only during the callback that delivers it.
struct PulseAudioHost::DeviceInfo {
  std::string name;         // the PulseAudio name
  std::string description;  // what users see
  pa_sample_spec sample_format{};
  bool source = true;
  bool muted = false;
};

// ---------------------------------------------------------------- capture

class PulseAudioHost::PulseInputStream : public InputStream {
 public:
  // Takes over the caller's reference to the stream, which the destructor releases. The callbacks
  // get the raw this pointer, so the object must stay at its address until they are cleared.
  PulseInputStream(std::shared_ptr<PulseAudioHost> host, pa_stream* stream, std::string source,
                   bool follow_default, size_t sample_bytes, InputDataCallback on_data,
                   StreamErrorCallback on_error)
      : host_(std::move(host)),
        stream_(stream),
        source_(std::move(source)),
        follow_default_(follow_default),
        sample_bytes_(sample_bytes),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {
    LoopLock lock(host_->loop());
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
  }

  ~PulseInputStream() override {
    // The lock is a local, so it is released before the host_ member is dropped. That order
    // matters when this stream holds the last reference: the host's destructor stops the loop,
    // which must not be done with the lock held.
    LoopLock lock(host_->loop());
    closing_ = true;
    // With the lock held no callback is running, and once these are cleared none can start on the
    // dying object, not even through the state change that the disconnect below causes.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    // A stream that was built but never started is still unconnected and must not be disconnected,
    // only released.
    if (pa_stream_get_state(stream_) == PA_STREAM_READY || pa_stream_get_state(stream_) == PA_STREAM_CREATING)
      pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // Connects the stream and blocks until the server accepts or refuses it; on_state wakes the
  // wait. A stream that fails while this waits is reported twice, through the returned Status and
  // through on_error_.
  Status start() override {
    LoopLock lock(host_->loop());
    const pa_sample_spec* sample_format = pa_stream_get_sample_spec(stream_);
    pa_buffer_attr attr;
    // All ones asks for the server's default. Of these fields only maxlength and fragsize matter
    // to a recording stream; the rest concern playback.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    // Bytes in 10 ms of audio: at 48000 Hz, two channels of 16 bits, 480 frames of 4 bytes give
    // 1920.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, sample_format));
    // ADJUST_LATENCY asks the server to set the source's own latency to suit fragsize, not just to
    // cut its data into smaller pieces. A stream on a device picked by name is pinned there, while
    // one on the default may be moved by the server.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                (follow_default_ ? 0 : PA_STREAM_DONT_MOVE));
    if (pa_stream_connect_record(stream_, follow_default_ ? nullptr : source_.c_str(), &attr, flags) < 0)
      return make_error(host_->server_error());
    while (true) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return {};
      if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
        return make_error(host_->server_error());
      pa_threaded_mainloop_wait(host_->loop());
    }
  }

 private:
  // Loop thread: hand every fragment to the data callback; no allocation, no lock of ours.
  static void on_read(pa_stream* s, size_t, void* user) {
    auto* self = static_cast<PulseInputStream*>(user);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      // Zero bytes means the buffer is empty, and then there is nothing to drop. A hole has a null
      // pointer but a non-zero size, and it must be dropped like data or the loop would meet it
      // again.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // The count covers the samples of all channels, not frames: 1920 bytes at 2 bytes a sample
      // are 960 samples, or 480 stereo frames.
      if (data) self->on_data_(data, bytes / self->sample_bytes_);  // null data: a hole, skipped
      pa_stream_drop(s);
    }
  }

  static void on_state(pa_stream* s, void* user) {
    auto* self = static_cast<PulseInputStream*>(user);
    const pa_stream_state_t state = pa_stream_get_state(s);
    // on_error_ runs on the loop thread with the loop lock in force, so it must not call back into
    // the host or destroy the stream from there.
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !self->closing_ && self->on_error_)
      self->on_error_(state == PA_STREAM_FAILED ? "stream failed" : "stream terminated");
    pa_threaded_mainloop_signal(self->host_->loop(), 0);
  }

  // Keeps the loop and its context alive for as long as the stream exists.
  std::shared_ptr<PulseAudioHost> host_;
  pa_stream* stream_;
  std::string source_;
  bool follow_default_;
  size_t sample_bytes_;
  InputDataCallback on_data_;
  StreamErrorCallback on_error_;
  bool closing_ = false;  // guarded by the loop lock
};

// ---------------------------------------------------------------- playback

// Playback uses a connection of its own per stream (the blocking simple API): every
// sound opens and closes its own stream, and a write may block until the device takes it.
class PulseAudioHost::PulseOutputStream : public OutputStream {
 public:
  // Owns the connection from here on; the destructor frees it.
  PulseOutputStream(pa_simple* simple, uint32_t rate, uint16_t channels)
      : simple_(simple), rate_(rate), channels_(channels) {}
  ~PulseOutputStream() override { pa_simple_free(simple_); }
  uint32_t sample_rate() const override { return rate_; }
  uint16_t channels() const override { return channels_; }
  // The span holds samples of all channels in turn, so 480 stereo frames are 960 floats, or 3840
  // bytes. Returning means the data was handed over, not that it has been heard.
  Status write(std::span<const float> interleaved) override {
    int error = 0;
    if (pa_simple_write(simple_, interleaved.data(), interleaved.size_bytes(), &error) < 0)
      return make_error(pa_strerror(error));
    return {};
  }
  // Blocks until all written audio has played. Destroying the stream without this call can cut off
  // its end.
  Status drain() override {
    int error = 0;
    if (pa_simple_drain(simple_, &error) < 0) return make_error(pa_strerror(error));
    return {};
  }

 private:
  pa_simple* simple_;
  uint32_t rate_;
  uint16_t channels_;
};

// Destroying this ends the listener's registration. The notifier works on a copy of the list, so a
// round already under way may still call the listener once afterwards.
class PulseAudioHost::PulseSubscription : public Subscription {
 public:
  PulseSubscription(std::shared_ptr<PulseAudioHost> host, int id) : host_(std::move(host)), id_(id) {}
  ~PulseSubscription() override { host_->remove_listener(id_); }

 private:
  std::shared_ptr<PulseAudioHost> host_;
  int id_;
};

// ---------------------------------------------------------------- host

Result<std::shared_ptr<PulseAudioHost>> PulseAudioHost::connect(const std::string& application_name) {
  return make(application_name, false);
}

Result<std::shared_ptr<PulseAudioHost>> PulseAudioHost::follow(const std::string& application_name) {
  return make(application_name, true);
}

// With reconnect unset, a failed first attempt is an error; with it set, the host is returned
// anyway and the timer goes on trying.
Result<std::shared_ptr<PulseAudioHost>> PulseAudioHost::make(const std::string& application_name,
                                                             bool reconnect) {
  std::shared_ptr<PulseAudioHost> host(new PulseAudioHost());
  host->application_name_ = application_name;
  host->reconnect_ = reconnect;
  host->loop_ = pa_threaded_mainloop_new();
  if (!host->loop_) return make_error("PulseAudio: cannot create the main loop");
  if (pa_threaded_mainloop_start(host->loop_) < 0)
    return make_error("PulseAudio: cannot start the main loop");
  // Declared after host, so on an early return the lock is released first and the host's
  // destructor can then stop the loop.
  LoopLock lock(host->loop_);
  host->begin_connect();
  if (!host->context_) return make_error("PulseAudio: cannot create a context");
  // The first attempt is waited for, so a server that is there is usable at once.
  while (!host->settled_) pa_threaded_mainloop_wait(host->loop_);
  if (!reconnect && !host->ready_) return make_error("PulseAudio: " + host->server_error());
  return host;
}

// Ends in one of two ways: an immediate failure sets settled_ here, otherwise on_context_state
// does so later. Both paths must set it, since make waits for nothing else.
void PulseAudioHost::begin_connect() {
  pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop_), application_name_.c_str());
  if (!context) {
    settled_ = true;
    if (reconnect_) schedule_retry();
    return;
  }
  // The replaced context is only set aside. It is released by the next on_retry or by the
  // destructor, so after a successful reconnect one old context may stay here for long.
  if (context_) failed_contexts_.push_back(context_);
  context_ = context;
  pa_context_set_state_callback(context_, &PulseAudioHost::on_context_state, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    settled_ = true;
    if (reconnect_) schedule_retry();
  }
}

void PulseAudioHost::on_context_state(pa_context* context, void* user) {
  auto* self = static_cast<PulseAudioHost*>(user);
  // A context that has been replaced may still report changes; they must not alter the flags of
  // the current one.
  if (context != self->context_) return;
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) {
    self->ready_ = true;
    self->settled_ = true;
    // A subscription belongs to its context, so each new connection needs it again.
    self->subscribe_locked();
    self->on_server_event();
  } else if (!PA_CONTEXT_IS_GOOD(state)) {
    // Listeners hear of a loss only if there was a connection. Without this test each failed retry
    // would wake them, once a second while the server is away.
    const bool was_ready = self->ready_;
    self->ready_ = false;
    self->settled_ = true;
    if (self->reconnect_) self->schedule_retry();
    if (was_ready) self->on_server_event();
  }
  // Every state change wakes the waiters: make, which looks at settled_, and queries whose
  // operation ended with the connection.
  pa_threaded_mainloop_signal(self->loop_, 0);
}

void PulseAudioHost::schedule_retry() {
  // One failed attempt can get here twice, through the state callback and through the failed
  // connect call; the pending timer is kept and no second one is made.
  if (retry_) return;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  struct timeval when;
  pa_timeval_add(pa_gettimeofday(&when), kRetryUsec);
  retry_ = api->time_new(api, &when, &PulseAudioHost::on_retry, this);
}

void PulseAudioHost::on_retry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* user) {
  auto* self = static_cast<PulseAudioHost*>(user);
  api->time_free(event);
  // Must be cleared before begin_connect, which may fail at once and call schedule_retry. That
  // would see the old pointer and return, and the retries would stop.
  self->retry_ = nullptr;
  // Contexts whose connection ended are released here, outside their own callbacks.
  for (pa_context* old : self->failed_contexts_) {
    pa_context_set_state_callback(old, nullptr, nullptr);
    pa_context_disconnect(old);
    pa_context_unref(old);
  }
  self->failed_contexts_.clear();
  self->begin_connect();
}

// Runs on the loop thread or with the loop lock held. It does nothing until someone has asked for
// device changes.
void PulseAudioHost::subscribe_locked() {
  {
    std::lock_guard lock(notices_->mutex);
    if (!notices_->subscribed) return;
  }
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t, uint32_t, void* user) {
        static_cast<PulseAudioHost*>(user)->on_server_event();
      },
      this);
  auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                                  PA_SUBSCRIPTION_MASK_SERVER);
  // The answer is not awaited, since this may run on the loop thread, where waiting would block
  // the very thread that delivers it. Releasing the reference does not cancel the request.
  if (pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr)) pa_operation_unref(op);
}

Status PulseAudioHost::require_server() const {
  if (ready_) return {};
  return make_error(std::string(kNoServer));
}

bool PulseAudioHost::connected() {
  LoopLock lock(loop_);
  return ready_;
}

// The order is fixed: the notifier ends first, because a listener may be in a query that needs a
// running loop; then the loop stops; then the timer and contexts go; the loop they were made from
// is freed last. It also handles a host that make gave up halfway, with a null loop or context.
PulseAudioHost::~PulseAudioHost() {
  {
    std::lock_guard lock(notices_->mutex);
    notices_->stopping = true;
    notices_->cv.notify_all();
  }
  // A listener may hold the last reference to this host; the notifier then cannot wait for itself.
  if (notifier_.joinable()) {
    if (notifier_.get_id() == std::this_thread::get_id()) {
      notifier_.detach();
    } else {
      notifier_.join();
    }
  }
  if (loop_) pa_threaded_mainloop_stop(loop_);
  // The loop has stopped: its objects are ours to release from this thread.
  if (retry_) pa_threaded_mainloop_get_api(loop_)->time_free(retry_);
  if (context_) failed_contexts_.push_back(context_);
  for (pa_context* context : failed_contexts_) {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

// Reads the context's last error, so the loop lock must be held and the call should follow the
// failure directly, before another request changes the error.
std::string PulseAudioHost::server_error() const {
  if (!context_) return std::string(kNoServer);
  return pa_strerror(pa_context_errno(context_));
}

// Asks the server for the full list on every call; nothing is cached. The query struct can live on
// the stack because wait_for returns only once the operation has ended.
Result<std::vector<PulseAudioHost::DeviceInfo>> PulseAudioHost::list_kind(bool sources) {
  struct Query {
    pa_threaded_mainloop* loop;
    bool sources;
    std::vector<DeviceInfo> found;
    bool failed = false;
  } query{loop_, sources, {}, false};
  // Source and sink records carry the fields read here under the same names, so one
  // callback (instantiated for each record type) serves both lists.
  const auto collect = [](pa_context*, const auto* info, int eol, void* user) {
    auto* q = static_cast<Query*>(user);
    // eol is 0 with a record, positive after the last one and negative on an error; the last two
    // carry no record and end the wait.
    if (eol < 0) q->failed = true;
    if (info)
      q->found.push_back({info->name, info->description ? info->description : "", info->sample_spec,
                          q->sources, info->mute != 0});
    if (eol) pa_threaded_mainloop_signal(q->loop, 0);
  };
  LoopLock lock(loop_);
  if (auto up = require_server(); !up.ok()) return std::move(up).take_error();
  pa_operation* op = sources ? pa_context_get_source_info_list(context_, collect, &query)
                             : pa_context_get_sink_info_list(context_, collect, &query);
  if (!op) return make_error(server_error());
  wait_for(loop_, op);
  if (query.failed) return make_error(server_error());
  return std::move(query.found);
}

// Splits the id into direction and PulseAudio name, so "in:mic" looks for "mic" among the sources.
// The device must exist at the time of the call.
Result<PulseAudioHost::DeviceInfo> PulseAudioHost::find(const DeviceHandle& device) {
  const bool source = device.id.starts_with(kInputPrefix);
  if (!source && !device.id.starts_with(kOutputPrefix)) return make_error("unknown device " + device.id);
  const std::string name = device.id.substr(source ? kInputPrefix.size() : kOutputPrefix.size());
  auto all = list_kind(source);
  if (!all.ok()) return std::move(all).take_error();
  for (auto& d : *all)
    if (d.name == name) return std::move(d);
  return make_error("device not found: " + name);
}

Result<std::string> PulseAudioHost::default_name(bool source) {
  struct Query {
    pa_threaded_mainloop* loop;
    std::string name;
    bool source;
  } query{loop_, {}, source};
  LoopLock lock(loop_);
  if (auto up = require_server(); !up.ok()) return std::move(up).take_error();
  pa_operation* op = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* user) {
        auto* q = static_cast<Query*>(user);
        // A null info means the request failed. The name then stays empty, and the caller gets the
        // same error as when no default is set.
        const char* name = info ? (q->source ? info->default_source_name : info->default_sink_name) : nullptr;
        if (name) q->name = name;
        pa_threaded_mainloop_signal(q->loop, 0);
      },
      &query);
  if (!op) return make_error(server_error());
  wait_for(loop_, op);
  if (query.name.empty()) return make_error(source ? "no default input device" : "no default output device");
  return query.name;
}

// The false flag marks a handle as a fixed device, even if it is the default at the moment:
// streams opened from it are bound to that name. Handles from the default_ methods carry true, and
// their streams leave the choice to the server.
Result<std::vector<DeviceHandle>> PulseAudioHost::devices() {
  std::vector<DeviceHandle> out;
  for (bool sources : {true, false}) {
    auto list = list_kind(sources);
    if (!list.ok()) return std::move(list).take_error();
    for (const auto& d : *list)
      out.push_back({std::string(sources ? kInputPrefix : kOutputPrefix) + d.name, false});
  }
  return out;
}

Result<DeviceHandle> PulseAudioHost::default_input_device() {
  auto name = default_name(true);
  if (!name.ok()) return std::move(name).take_error();
  return DeviceHandle{std::string(kInputPrefix) + *name, true};
}

Result<DeviceHandle> PulseAudioHost::default_output_device() {
  auto name = default_name(false);
  if (!name.ok()) return std::move(name).take_error();
  return DeviceHandle{std::string(kOutputPrefix) + *name, true};
}

// An empty description is an error here; the PulseAudio name is not used in its place.
Result<std::string> PulseAudioHost::device_name(const DeviceHandle& device) {
  auto info = find(device);
  if (!info.ok()) return std::move(info).take_error();
  if (info->description.empty()) return make_error("device " + info->name + " has no description");
  return info->description;
}

Result<InputConfig> PulseAudioHost::default_input_config(const DeviceHandle& device) {
  if (!device.id.starts_with(kInputPrefix)) return make_error("not an input device: " + device.id);
  auto info = find(device);
  if (!info.ok()) return std::move(info).take_error();
  const pa_sample_spec& native = info->sample_format;
  return InputConfig{native.rate, native.channels, from_pulse(native.format), std::nullopt};
}

Result<std::vector<InputConfigRange>> PulseAudioHost::supported_input_configs(const DeviceHandle& device) {
  if (!device.id.starts_with(kInputPrefix)) return std::vector<InputConfigRange>{};
  auto info = find(device);
  if (!info.ok()) return std::move(info).take_error();
  // The server converts rate and format for its clients, so every capturable format is
  // offered at any rate, with the source's own channel count.
  std::vector<InputConfigRange> ranges;
  // A stereo source yields four ranges, one for each format, all with two channels and rates from
  // 1 to kMaxRate.
  for (const auto& p : kCaptureFormats)
    ranges.push_back({1, kMaxRate, info->sample_format.channels, p.format, std::nullopt});
  return ranges;
}

// Judges by the prefix alone, without asking the server, so it also answers while none is
// connected.
Result<bool> PulseAudioHost::supports_output(const DeviceHandle& device) {
  return device.id.starts_with(kOutputPrefix);
}

// Only prepares the stream; recording begins with start(). The source is not looked up here, so a
// device that has gone away shows up as an error from start().
Result<std::unique_ptr<InputStream>> PulseAudioHost::build_input_stream(const DeviceHandle& device,
                                                                        const InputConfig& config,
                                                                        InputDataCallback on_data,
                                                                        StreamErrorCallback on_error) {
  if (!device.id.starts_with(kInputPrefix)) return make_error("not an input device: " + device.id);
  const auto format = to_pulse(config.format);
  if (!format)
    return make_error(std::string("format not supported by the sound server: ") +
                      std::string(sample_format_name(config.format)));
  pa_sample_spec sample_format{*format, config.sample_rate, static_cast<uint8_t>(config.channels)};
  if (!pa_sample_spec_valid(&sample_format)) return make_error("invalid sample format");
  pa_channel_map map;
  // Extend gives channels beyond the standard layout auxiliary positions, so an unusual channel
  // count still gets a valid map.
  pa_channel_map_init_extend(&map, sample_format.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_stream* stream;
  {
    LoopLock lock(loop_);
    if (auto up = require_server(); !up.ok()) return std::move(up).take_error();
    stream = pa_stream_new(context_, "Microphone", &sample_format, &map);
    if (!stream) return make_error(server_error());
  }
  return std::unique_ptr<InputStream>(std::make_unique<PulseInputStream>(
      shared_from_this(), stream, device.id.substr(kInputPrefix.size()), device.is_default,
      sample_format_bytes(config.format), std::move(on_data), std::move(on_error)));
}

// Opens at the sink's own rate and channel count, always in float. The caller must read
// sample_rate() and channels() from the result and produce audio to match.
Result<std::unique_ptr<OutputStream>> PulseAudioHost::open_output_stream(const DeviceHandle& device) {
  auto info = find(device);
  if (!info.ok()) return std::move(info).take_error();
  if (info->source) return make_error("not an output device: " + device.id);
  pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, info->sample_format.rate, info->sample_format.channels};
  int error = 0;
  pa_simple* simple = pa_simple_new(nullptr, application_name_.c_str(), PA_STREAM_PLAYBACK,
                                    device.is_default ? nullptr : info->name.c_str(), "Feedback sound",
                                    &sample_format, nullptr, nullptr, &error);
  if (!simple) return make_error(pa_strerror(error));
  return std::unique_ptr<OutputStream>(
      std::make_unique<PulseOutputStream>(simple, sample_format.rate, sample_format.channels));
}

// Only raises a flag, so it is quick enough for the loop thread. Events that arrive before the
// notifier wakes merge: three in a row may cause a single round of calls.
void PulseAudioHost::on_server_event() {
  std::lock_guard lock(notices_->mutex);
  notices_->change_pending = true;
  notices_->cv.notify_all();
}

void PulseAudioHost::notifier_loop(std::shared_ptr<Notices> notices) {
  std::unique_lock lock(notices->mutex);
  while (true) {
    notices->cv.wait(lock, [&] { return notices->stopping || notices->change_pending; });
    if (notices->stopping) return;
    // Cleared before the listeners run, so an event that arrives during their calls starts another
    // round and is not lost.
    notices->change_pending = false;
    // The calls work on a copy with the mutex released, so a listener may query the host or add
    // and remove listeners without a deadlock.
    auto listeners = notices->listeners;
    lock.unlock();
    for (auto& [id, f] : listeners) f();
    // Done before locking again: a captured reference may be the last one to the host, whose
    // destructor takes this same mutex.
    listeners.clear();
    lock.lock();
  }
}

void PulseAudioHost::remove_listener(int id) {
  std::lock_guard lock(notices_->mutex);
  notices_->listeners.erase(id);
}

Result<std::unique_ptr<Subscription>> PulseAudioHost::subscribe_device_changes(
    std::function<void()> on_change) {
  int id;
  bool subscribe = false;
  {
    std::lock_guard lock(notices_->mutex);
    id = notices_->next_listener++;
    notices_->listeners[id] = std::move(on_change);
    // Only the first subscriber starts the thread and the server subscription. The flag is never
    // reset, so both stay in use after the last listener has left.
    subscribe = !notices_->subscribed;
    notices_->subscribed = true;
  }
  if (subscribe) {
    notifier_ = std::thread([notices = notices_] { notifier_loop(notices); });
    LoopLock lock(loop_);
    // Without a connection nothing is sent now; on_context_state subscribes once the server is
    // ready.
    if (ready_) subscribe_locked();
  }
  return std::unique_ptr<Subscription>(std::make_unique<PulseSubscription>(shared_from_this(), id));
}

// Two separate queries: the default sink's name, then its record. If that sink vanishes in
// between, the result is an error.
Result<bool> PulseAudioHost::output_muted() {
  auto sink = default_output_device();
  if (!sink.ok()) return std::move(sink).take_error();
  auto info = find(*sink);
  if (!info.ok()) return std::move(info).take_error();
  return info->muted;
}

Status PulseAudioHost::set_output_muted(bool muted) {
  struct Query {
    pa_threaded_mainloop* loop;
    bool ok = false;
  } query{loop_};
  LoopLock lock(loop_);
  if (auto up = require_server(); !up.ok()) return std::move(up).take_error();
  // The server resolves this special name itself, so the change applies to whichever sink is the
  // default when the request is handled.
  pa_operation* op = pa_context_set_sink_mute_by_name(
      context_, "@DEFAULT_SINK@", muted ? 1 : 0,
      [](pa_context*, int success, void* user) {
        auto* q = static_cast<Query*>(user);
        q->ok = success != 0;
        pa_threaded_mainloop_signal(q->loop, 0);
      },
      &query);
  if (!op) return make_error(server_error());
  wait_for(loop_, op);
  if (!query.ok) return make_error("cannot change the mute of the default output: " + server_error());
  return {};
}

}  // namespace parlen::platform::linux_audio

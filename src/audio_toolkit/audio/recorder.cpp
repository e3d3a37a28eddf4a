/*
 * Runs microphone recordings on a worker thread and gives the caller a handle that talks to it
 * through a command channel. rebuild_capture_stream starts the thread and keeps the channel only
 * after the worker reports that the stream opened; start and stop then send commands, and stop
 * waits for the samples. The worker alternates between queued commands and slices of the capture
 * ring, which pass through the resampler and, depending on the mode, the detector into collected_.
 * Two shared flags tell the handle about the worker's health: one for a failed stream, one for an
 * ended thread. Either makes the next rebuild replace the worker.
 */
#include "src/audio_toolkit/audio/recorder.h"

#include <algorithm>
#include <cctype>

#include "src/audio_toolkit/audio/resampler.h"
#include "src/audio_toolkit/audio/time_format.h"
#include "src/utils/log.h"

namespace parlen::audio {

namespace {
constexpr const char* kTarget = "parlen_app_lib::audio_toolkit::audio::recorder";
using Clock = std::chrono::steady_clock;
// The longest sleep on the command channel while the ring is empty; after it the ring is looked at
// again.
constexpr auto kCommandWait = std::chrono::milliseconds(10);
// How long a stop waits for the callback to acknowledge the pause before it gives the stream up as
// failed.
constexpr auto kPauseTimeout = std::chrono::seconds(2);
// Frames the voice detector takes one after another: a frame's model run alone every 30 ms
// finds its weights and code gone cold in the caches, and takes up to three times as long as
// one right after another. So the frames wait for the next two and run together (90 ms of
// audio for Silero, the first at most 60 ms later; about a third less CPU); the decisions are
// the same.
constexpr size_t kDetectorFramesPerPass = 3;

// Start-up report of the worker: empty on success, else the error text.
using StartupReport = std::optional<std::string>;

// Moved into the thread, so the worker needs no pointer back to the AudioRecorder.
// selected_channel is a copy: changing it on the recorder takes effect with the next worker.
struct WorkerArgs {
  std::shared_ptr<platform::audio::AudioHost> host;
  std::optional<size_t> selected_channel;
  Sender<StartupReport> report;
  Receiver<RecorderCommand> commands;
  platform::audio::DeviceHandle device;
  std::shared_ptr<InputConfigCache> config_cache;
  // One flag for the recorder's whole life, shared with each worker in turn, while `finished` is
  // made anew per worker.
  std::shared_ptr<std::atomic<bool>> stream_failed;
  std::shared_ptr<std::atomic<bool>> finished;
  std::shared_ptr<SharedDetector> detector;
  size_t detector_frame_size;
  size_t normal_hangover;
  size_t long_hangover;
  std::shared_ptr<LevelCallback> level_callback;
  std::shared_ptr<SamplesCallback> samples_callback;
};

// A rate of 0 gives 0 instead of a division by zero; 480 samples at 48000 Hz give 10 ms.
double ms_of(size_t samples, uint32_t rate) {
  return rate ? samples * 1000.0 / rate : 0.0;
}

// The worker's own state; only the worker thread touches it.
class RecorderWorker {
 public:
  RecorderWorker(WorkerArgs& args, OpenedInputStream opened, std::shared_ptr<CaptureControl> control,
                 FrameResampler resampler)
      : args_(args),
        stream_(std::move(opened.stream)),
        ring_(std::move(opened.ring)),
        control_(std::move(control)),
        rate_(opened.sample_rate),
        visualizer_(opened.sample_rate),
        resampler_(std::move(resampler)),
        slice_(std::max<size_t>(opened.sample_rate / 20, 1)),
        stream_started_at_(Clock::now()) {
    // Room for one full detector pass, so that collecting frames does not reallocate: 3 × 480 =
    // 1440 samples with 30 ms frames.
    waiting_frames_.reserve(kDetectorFramesPerPass * resampler_.frame_length());
  }

  // Runs until an exit; the stream is dropped first on the way out.
  void run() {
    while (true) {
      std::optional<RecorderCommand> command;
      RecvStatus status;
      // The worker sleeps only when there is no audio to read; otherwise it just polls for a
      // command and goes on to the slice.
      if (ring_->available() == 0)
        status = args_.commands.recv_until(Clock::now() + kCommandWait, command);
      else
        status = args_.commands.try_recv(command);
      if (status == RecvStatus::Closed) break;
      if (command && !handle(std::move(*command))) break;
      // Queued commands run before the next slice, so a Start already waiting decides whether that
      // slice is recorded.
      if (!drain_commands()) break;

      auto [first, second] = ring_->peek(slice_);
      // Outside a recording the audio is still read and released, only not processed; otherwise
      // old audio would pile up in the ring and open the next recording.
      const bool skip = !recording_;
      process_chunk(first, skip);
      process_chunk(second, skip);
      // Released only after both runs are processed, since they are still being read until then.
      ring_->release(first.size() + second.size());

      // The exchange reads and zeroes the count in one step, so drops added meanwhile are not
      // lost. Outside a recording the count is thrown away.
      const uint64_t dropped = control_->dropped_samples.exchange(0, std::memory_order_acq_rel);
      if (recording_) account_dropped(dropped);

      // Logged once per worker. The loop keeps running and taking commands; the replacement
      // happens when the recorder is next asked to rebuild.
      if (args_.stream_failed->load(std::memory_order_acquire) && !stream_error_reported_) {
        LOG_ERROR(kTarget, "Microphone backend reported a stream error; it will be rebuilt");
        stream_error_reported_ = true;
      }
    }
    stream_.reset();
  }

 private:
  // Handles every queued command; false when the worker must end.
  bool drain_commands() {
    while (true) {
      std::optional<RecorderCommand> command;
      const RecvStatus status = args_.commands.try_recv(command);
      if (status == RecvStatus::Closed) return false;
      if (!command) return true;
      if (!handle(std::move(*command))) return false;
    }
  }

  bool handle(RecorderCommand command) {
    if (auto* start = std::get_if<StartCommand>(&command)) {
      handle_start(std::move(*start));
      return true;
    }
    if (auto* stop = std::get_if<StopCommand>(&command)) return handle_stop(std::move(*stop));
    // Only a ShutdownCommand gets here: the callback is asked to pause, and false ends the loop.
    control_->pause_requested.store(true, std::memory_order_release);
    return false;
  }

  // The total saturates instead of wrapping around. The warning comes once per recording: drops of
  // 100 and then 50 warn with 100, and the closing message at stop reports 150.
  void account_dropped(uint64_t dropped) {
    if (dropped == 0) return;
    total_dropped_ = total_dropped_ > UINT64_MAX - dropped ? UINT64_MAX : total_dropped_ + dropped;
    if (!drop_warning_given_) {
      LOG_WARN(kTarget, "Microphone capture ring dropped {} samples; continuing the active recording",
               dropped);
      drop_warning_given_ = true;
    }
  }

  // Clears what the previous recording left behind, from collected samples and waiting frames to
  // resampler and detector state. Samples already in the ring are not discarded: they become the
  // beginning of this recording.
  void handle_start(StartCommand start) {
    const auto now = Clock::now();
    const auto since = now > start.requested_at ? now - start.requested_at : Clock::duration::zero();
    LOG_DEBUG(kTarget, "Cmd::Start processed {} after send; capture begins with {} samples",
              format_duration(since), ring_->available() > 0 ? "the in-flight" : "the next available");
    // Drops counted before this point belong to no recording.
    control_->dropped_samples.store(0, std::memory_order_release);
    start_processed_at_ = now;
    first_samples_ = std::move(start.first_samples);
    total_dropped_ = 0;
    drop_warning_given_ = false;
    vad_mode_ = start.vad_mode;
    collected_.clear();
    waiting_frames_.clear();
    visualizer_.clear();
    resampler_.reset();
    // Mode 2 takes the long hangover, other non-zero modes the normal one. Mode 0 leaves the
    // detector untouched.
    if (vad_mode_ != 0 && args_.detector) {
      std::lock_guard lock(args_.detector->mutex);
      args_.detector->detector->set_hangover_frames(vad_mode_ == 2 ? args_.long_hangover
                                                                   : args_.normal_hangover);
      args_.detector->detector->reset();
    }
    recording_ = true;
  }

  // False when the worker must end (the callback never acknowledged the pause).
  bool handle_stop(StopCommand stop) {
    account_dropped(control_->dropped_samples.exchange(0, std::memory_order_acq_rel));
    // Dropped unsent if no audio came in before the stop, so the slices drained below no longer
    // announce first samples.
    first_samples_.reset();
    start_processed_at_.reset();

    // The old acknowledgement is cleared before the request is made; in the other order a fresh
    // answer could be wiped out and the wait would run into the timeout.
    control_->pause_acknowledged.store(false, std::memory_order_release);
    control_->pause_requested.store(true, std::memory_order_release);
    const auto requested = Clock::now();
    bool acknowledged = false;
    // The ring is drained during the wait, so the callback still has room for the last audio. The
    // sleep happens only when a read finds nothing.
    while (!(acknowledged = control_->pause_acknowledged.load(std::memory_order_acquire))) {
      if (Clock::now() - requested >= kPauseTimeout) break;
      if (!read_slice()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!acknowledged) {
      LOG_WARN(kTarget, "Timed out waiting for the microphone callback to pause");
      // Makes stream_running() false, so the next rebuild replaces this worker.
      args_.stream_failed->store(true, std::memory_order_release);
    }
    // What is left in the ring after the wait still belongs to the recording.
    while (read_slice()) {
    }
    account_dropped(control_->dropped_samples.exchange(0, std::memory_order_acq_rel));

    // The order matters: finish can hand over further frames, and the detector pass after it takes
    // those that do not fill a group of three. Of 7 frames, two passes take 6 and this last one
    // takes the seventh.
    resampler_.finish([this](std::span<const float> frame) { take_frame(frame); });
    detect_waiting_frames();

    if (vad_mode_ != 0 && args_.detector) {
      std::lock_guard lock(args_.detector->mutex);
      if (auto snap = args_.detector->detector->snapshot()) {
        // The snapshot serves this log line only. With 480-sample frames, 5 withheld frames are 5
        // × 480 × 1000 / 16000 = 150 ms.
        LOG_DEBUG(kTarget,
                  "VAD at stop: withheld tail {} frames (~{}ms, {} voiced), in_speech={}, onset_counter={}, "
                  "hangover_counter={}",
                  snap->withheld_frames, snap->withheld_frames * resampler_.frame_length() * 1000 / 16000,
                  snap->withheld_voiced, snap->in_speech, snap->onset_counter, snap->hangover_counter);
      }
    }
    if (total_dropped_ != 0)
      LOG_WARN(kTarget, "Active recording completed after dropping {} microphone samples", total_dropped_);

    std::vector<float> samples = std::move(collected_);
    // A moved-from vector has no guaranteed content, so it is set to empty explicitly.
    collected_ = {};
    if (!acknowledged) {
      // The worker ends: close its command channel before replying, so that the caller's
      // next command fails at once instead of waiting on a worker that is going away.
      Receiver<RecorderCommand> closing = std::move(args_.commands);
    }
    // The pause is lifted before the reply goes out, so the callback is no longer held when stop()
    // returns. Without an acknowledgement the request stays set.
    if (acknowledged) {
      control_->pause_acknowledged.store(false, std::memory_order_release);
      control_->pause_requested.store(false, std::memory_order_release);
    }
    // Sent after a timeout too: the caller still gets what was collected.
    stop.reply.send(std::move(samples));
    stop.reply.reset();
    if (!acknowledged) return false;
    recording_ = false;
    return true;
  }

  // Reads one slice through the slice step (never skipped: a stop is collecting).
  bool read_slice() {
    // Returns false when the ring has nothing to read, which ends the drain loop and triggers the
    // short sleep in the stop's wait.
    auto [first, second] = ring_->peek(slice_);
    if (first.empty()) return false;
    process_chunk(first, false);
    process_chunk(second, false);
    ring_->release(first.size() + second.size());
    return true;
  }

  // The first run after the stream opens is logged even when it is skipped. The rest applies only
  // to a recording: levels are computed from device-rate audio, before conversion to 16 kHz.
  void process_chunk(std::span<const float> run, bool skip) {
    if (run.empty()) return;
    if (!first_chunk_logged_) {
      first_chunk_logged_ = true;
      LOG_DEBUG(kTarget, "first audio samples arrived {} after stream start ({:.1f}ms drained)",
                format_duration(Clock::now() - stream_started_at_), ms_of(run.size(), rate_));
    }
    if (skip) return;
    visualizer_.feed(run, args_.level_callback.get());
    resampler_.push(run, [this](std::span<const float> frame) { take_frame(frame); });
    if (start_processed_at_) {
      LOG_DEBUG(kTarget, "first captured samples ({:.1f}ms) processed {} after Cmd::Start",
                ms_of(run.size(), rate_), format_duration(Clock::now() - *start_processed_at_));
      start_processed_at_.reset();
    }
    // Sent once per recording, after the run has gone through the resampler; some of its samples
    // may still wait there for a whole chunk or frame.
    if (first_samples_) {
      first_samples_.send(FirstSamples{});
      first_samples_.reset();
    }
  }

  // The one place where samples join the recording, so the callback receives the same samples in
  // the same order, on this thread.
  void keep(std::span<const float> samples) {
    collected_.insert(collected_.end(), samples.begin(), samples.end());
    if (args_.samples_callback && *args_.samples_callback) (*args_.samples_callback)(samples);
  }

  // A frame from the resampler: kept at once without a detector, else once enough wait.
  void take_frame(std::span<const float> frame) {
    if (vad_mode_ == 0 || !args_.detector) {
      handle_frame(frame);
      return;
    }
    // The frame has to be copied: the resampler clears its buffer as soon as this call returns.
    waiting_frames_.insert(waiting_frames_.end(), frame.begin(), frame.end());
    if (waiting_frames_.size() >= kDetectorFramesPerPass * frame.size()) detect_waiting_frames();
  }

  // The waiting frames through the frame step, in order.
  void detect_waiting_frames() {
    const size_t frame_length = resampler_.frame_length();
    const std::span<const float> waiting(waiting_frames_);
    // The resampler delivers frames of this one length, so the buffer splits evenly and nothing is
    // left over for the clear to lose.
    for (size_t at = 0; at + frame_length <= waiting.size(); at += frame_length)
      handle_frame(waiting.subspan(at, frame_length));
    waiting_frames_.clear();
  }

  void handle_frame(std::span<const float> frame) {
    if (vad_mode_ == 0 || !args_.detector) {
      keep(frame);
      return;
    }
    // Locked per frame, so other users of the detector can get in between frames. The lock is
    // still held while keep runs the samples callback, which therefore must not lock this mutex
    // itself.
    std::lock_guard lock(args_.detector->mutex);
    // For speech, the samples kept are those the detector returns, not necessarily the frame just
    // pushed.
    auto result = args_.detector->detector->push_frame(frame);
    if (!result.ok())
      keep(frame);  // a detector error keeps the frame as if it were speech
    else if (result->speech)
      keep(result->samples);
  }

  // A reference to the parameter of microphone_worker_loop, which outlives this object.
  WorkerArgs& args_;
  std::unique_ptr<platform::audio::InputStream> stream_;
  std::shared_ptr<CaptureRing> ring_;
  std::shared_ptr<CaptureControl> control_;
  uint32_t rate_;
  Sender<FirstSamples> first_samples_;
  AudioVisualizer visualizer_;
  FrameResampler resampler_;
  std::vector<float> collected_;
  std::vector<float> waiting_frames_;  // resampled frames not yet through the detector
  // Samples read per pass, a twentieth of a second: 2400 at 48000 Hz. At least 1, so that a pass
  // can always make progress.
  size_t slice_;
  Clock::time_point stream_started_at_;
  // Set from Start until the first processed run has been logged, and empty otherwise.
  std::optional<Clock::time_point> start_processed_at_;
  uint64_t total_dropped_ = 0;
  bool first_chunk_logged_ = false;
  bool drop_warning_given_ = false;
  uint8_t vad_mode_ = 1;
  bool recording_ = false;
  bool stream_error_reported_ = false;
};

// The thread's body: opens the stream, reports the outcome, builds the resampler and runs the
// loop. Each return path sets `finished` last, because a std::thread stays joinable after its
// function has ended.
void microphone_worker_loop(WorkerArgs args) {
  auto control = std::make_shared<CaptureControl>();
  auto opened = open_input_stream(*args.host, args.device, *args.config_cache, args.selected_channel, control,
                                  args.stream_failed);
  if (!opened.ok()) {
    {
      // Forgets the remembered configuration, so the next attempt chooses one afresh instead of
      // repeating one that may have caused the failure.
      std::lock_guard lock(args.config_cache->mutex);
      args.config_cache->device_name.reset();
      args.config_cache->config.reset();
    }
    LOG_ERROR(kTarget, "{}", opened.error());
    args.report.send(opened.error());
    args.finished->store(true);
    return;
  }
  // Releases rebuild_capture_stream, which is blocked on this report. A resampler failure further
  // down is therefore told through the log and `finished`.
  args.report.send(std::nullopt);
  args.report.reset();
  // The detector's frame size counts 16 kHz samples: 480 / 16000 = 0.03 s, the same length that is
  // used without a detector.
  const double frame_duration =
      args.detector ? static_cast<double>(args.detector_frame_size) / 16000.0 : 0.03;
  auto resampler = FrameResampler::create(opened->sample_rate, kTargetRate, kConverterChunk, frame_duration);
  if (!resampler.ok()) {
    LOG_ERROR(kTarget, "{}", resampler.error());
    opened->stream.reset();
    args.finished->store(true);
    return;
  }
  {
    // The inner block destroys the worker state before `finished` is set.
    RecorderWorker worker(args, std::move(*opened), control, std::move(*resampler));
    worker.run();
  }
  args.finished->store(true);
}
}  // namespace

bool is_permission_denied_error(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which bytes of non-ASCII text can be.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* marker : {"access is denied", "permission denied", "0x80070005"})
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

// Starts no thread and opens no device; that waits for rebuild_capture_stream. The configuration
// cache and failure flag made here are handed to successive workers.
AudioRecorder::AudioRecorder(RecorderParts parts)
    : host_(std::move(parts.host)),
      selected_channel_(parts.selected_channel),
      config_cache_(std::make_shared<InputConfigCache>()),
      stream_failed_(std::make_shared<std::atomic<bool>>(false)),
      detector_(std::move(parts.detector)),
      detector_frame_size_(parts.detector_frame_size),
      normal_hangover_(parts.normal_hangover),
      long_hangover_(parts.long_hangover),
      level_callback_(std::move(parts.level_callback)),
      samples_callback_(std::move(parts.samples_callback)) {}

AudioRecorder::~AudioRecorder() {
  // Joins the worker; destroying a std::thread that is still joinable would terminate the program.
  close();
}

bool AudioRecorder::stream_running() const {
  return worker_.joinable() && !stream_failed_->load(std::memory_order_acquire) &&
         !(worker_finished_ && worker_finished_->load());
}

Status AudioRecorder::rebuild_capture_stream(std::optional<platform::audio::DeviceHandle> device) {
  last_error_kind_ = RecorderErrorKind::Generic;
  if (worker_.joinable()) {
    if (stream_running()) return {};
    LOG_WARN(kTarget, "Capture stream failed; rebuilding microphone stream");
    // Joins the old worker before the failure flag is cleared below, so that it cannot set the
    // flag again for the new one.
    close();
  }
  stream_failed_->store(false, std::memory_order_release);
  auto [command_tx, command_rx] = make_channel<RecorderCommand>();
  auto [report_tx, report_rx] = make_channel<StartupReport>();
  if (!device) {
    auto def = host_->default_input_device();
    if (!def.ok()) {
      // Without a sound server there is no device list at all: that, not a missing microphone,
      // is what the user must mend.
      if (def.error() == platform::audio::kNoSoundServer) return make_error(def.error());
      return make_error("No input device found");
    }
    device = *def;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  WorkerArgs args{host_,           selected_channel_,    std::move(report_tx), std::move(command_rx),
                  *device,         config_cache_,        stream_failed_,       finished,
                  detector_,       detector_frame_size_, normal_hangover_,     long_hangover_,
                  level_callback_, samples_callback_};
  std::thread worker(microphone_worker_loop, std::move(args));
  // Blocks until the worker has opened the stream or failed. The outer optional is empty when no
  // report came at all; the inner one is empty on success and otherwise holds the error text.
  auto report = report_rx.recv();
  if (report && !*report) {
    // The handle's state is filled in only on success, so after a failed open there is no command
    // channel and start and stop return an error.
    device_ = device;
    commands_ = std::move(command_tx);
    if (worker_.joinable()) worker_.detach();
    worker_ = std::move(worker);
    worker_finished_ = finished;
    return {};
  }
  worker.join();
  if (report) {
    last_error_kind_ = is_permission_denied_error(**report) ? RecorderErrorKind::PermissionDenied
                                                            : RecorderErrorKind::Generic;
    return make_error(**report);
  }
  return make_error(std::string("Failed to initialize microphone worker: ") + std::string(kReceiveError));
}

// Returns once the command is queued, without waiting for the worker; the receiver tells when
// audio has been processed. The send time lets the worker log how long the command waited.
Result<FirstSamplesReceiver> AudioRecorder::start(uint8_t vad_mode) {
  if (!commands_) return make_error("Recorder is not open");
  auto [tx, rx] = make_channel<FirstSamples>();
  if (!commands_.send(StartCommand{std::move(tx), Clock::now(), vad_mode}))
    return make_error(std::string(kSendError));
  return std::move(rx);
}

Result<std::vector<float>> AudioRecorder::stop() {
  if (!commands_) return make_error("Recorder is not open");
  auto [tx, rx] = make_channel<std::vector<float>>();
  if (!commands_.send(StopCommand{std::move(tx)})) return make_error(std::string(kSendError));
  // Blocks until the worker has drained and flushed the recording. If it ends without replying,
  // the caller gets an error, not an empty recording.
  auto samples = rx.recv();
  if (!samples) return make_error(std::string(kReceiveError));
  return std::move(*samples);
}

// Ends the worker through a shutdown command and waits for it, so the stream is gone on return.
// The checks let it run on a recorder that is not open, and a repeated call changes nothing.
void AudioRecorder::close() {
  if (commands_) {
    commands_.send(ShutdownCommand{});
    commands_.reset();
  }
  if (worker_.joinable()) worker_.join();
  worker_finished_.reset();
  device_.reset();
}

}  // namespace parlen::audio

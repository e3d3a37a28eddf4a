/*
 * Owns the microphone stream: picks the input device, builds the recorder once, opens, reopens and
 * closes its capture stream, and undoes an output mute whenever the stream opens or closes.
 * Device-change notices and the idle timer work on detached threads that hold only weak pointers
 * and act only while the recording state is idle. Locks nest in one order: state_mutex_, then
 * is_open_mutex_, then mute_mutex_ or recorder_mutex_, with the capture flag and device cache
 * locks innermost. Methods ending in _locked expect their caller to hold the matching mutex.
 */
#include "src/managers/audio/audio_recording_manager.h"

#include <fstream>
#include <thread>

#include "src/audio_toolkit/audio/devices.h"
#include "src/audio_toolkit/audio/time_format.h"
#include "src/managers/audio/recorder_assembly.h"
#include "src/settings/settings_store.h"
#include "src/utils/log.h"

namespace parlen {

namespace {
constexpr const char* kTarget = "parlen_app_lib::managers::audio";
using Clock = std::chrono::steady_clock;

// Real time for normal runs; Options can supply another clock, which then governs the idle delay.
class SystemClock : public ManagerClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// Any backend other than Builtin maps to Silero.
vad::VadBackend to_vad_backend(VadBackend backend) {
  return backend == VadBackend::Builtin ? vad::VadBackend::Builtin : vad::VadBackend::Silero;
}
}  // namespace

std::shared_ptr<ManagerClock> system_manager_clock() {
  return std::make_shared<SystemClock>();
}

// Reads the first line of the "state" file in each subfolder, such as "state: closed". A machine
// without the folder gives an empty range through the error code, and so counts as open.
bool is_lid_closed(const std::filesystem::path& acpi_lid_root) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(acpi_lid_root, ec)) {
    std::ifstream in(entry.path() / "state");
    std::string line;
    if (std::getline(in, line) && line.find("closed") != std::string::npos) return true;
  }
  return false;
}

// Only stores its parts and fills in the default clock and lid check; create() does the
// subscribing and the first opening.
AudioRecordingManager::AudioRecordingManager(AppHandle& app, std::shared_ptr<StreamSenderSlot> slot,
                                             Options options, MicrophoneMode mode)
    : app_(app),
      mode_(mode),
      stream_sender_slot_(std::move(slot)),
      host_(std::move(options.host)),
      clock_(options.clock ? std::move(options.clock) : system_manager_clock()),
      is_clamshell_closed_(options.is_clamshell_closed
                               ? std::move(options.is_clamshell_closed)
                               : std::function<bool()>([] { return is_lid_closed(); })),
      idle_close_delay_(options.idle_close_delay) {}

// The detached threads need no joining: they hold weak pointers and return once the manager is
// gone.
AudioRecordingManager::~AudioRecordingManager() {
  std::lock_guard lock(recorder_mutex_);
  if (recorder_) recorder_->close();
}

// A host given in the options wins over the application's; without either there is no manager. The
// device subscription is made before the first open, so a microphone that appears while that
// attempt fails still triggers another.
Result<std::shared_ptr<AudioRecordingManager>> AudioRecordingManager::create(
    AppHandle& app, std::shared_ptr<StreamSenderSlot> slot, Options options) {
  if (!options.host) options.host = app.try_state<platform::audio::AudioHost>();
  if (!options.host) return make_error("No audio device layer is available");
  if (!slot) slot = std::make_shared<StreamSenderSlot>();
  const AppSettings settings = load_stored_settings(app);
  const MicrophoneMode mode =
      settings.always_on_microphone ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand;
  std::shared_ptr<AudioRecordingManager> manager(
      new AudioRecordingManager(app, std::move(slot), std::move(options), mode));
  // A microphone that appears later (a sound server started after the login, a headset
  // plugged in) is opened then in always-on mode, as a dictation on demand would open it.
  std::weak_ptr<AudioRecordingManager> weak = manager;
  if (auto subscription = manager->host_->subscribe_device_changes([weak] {
        if (auto live = weak.lock()) live->open_always_on_stream_soon();
      })) {
    manager->device_changes_ = std::move(*subscription);
  } else {
    LOG_DEBUG(kTarget, "No device-change notices for the microphone: {}", subscription.error());
  }
  if (mode == MicrophoneMode::AlwaysOn) {
    // No microphone at start is an ordinary condition (autostart before the sound server is
    // up): the application starts, the General section says no input device was found.
    if (auto st = manager->start_microphone_stream(); !st.ok())
      LOG_WARN(kTarget,
               "Always-on microphone not opened at start ({}); it opens when an input device appears",
               st.error());
  }
  return manager;
}

void AudioRecordingManager::open_always_on_stream_soon() {
  // The mode is tested first: in on-demand mode the flag must stay clear, because only the thread
  // started below resets it. A burst of notices thus starts one thread.
  if (mode() != MicrophoneMode::AlwaysOn || reopen_pending_.exchange(true)) return;
  // Off the notifying thread, which also tells the pages; one attempt at a time.
  std::weak_ptr<AudioRecordingManager> weak = weak_from_this();
  std::thread([weak] {
    auto manager = weak.lock();
    if (!manager) return;
    // Cleared before the attempt, so a notice that arrives during it starts a further attempt
    // instead of being lost.
    manager->reopen_pending_ = false;
    std::lock_guard state_lock(manager->state_mutex_);
    // A recording in progress opened its own stream; a stopping one closes it as its mode says.
    if (manager->state_.kind != RecordingState::Kind::Idle || manager->mode() != MicrophoneMode::AlwaysOn)
      return;
    if (auto st = manager->start_microphone_stream(); !st.ok())
      LOG_DEBUG(kTarget, "Always-on microphone still not open after a device change: {}", st.error());
  }).detach();
}

// Needs mute_mutex_. Output that was already muted beforehand (prev_muted true) stays muted and
// only the manager's own mark is cleared; otherwise the sound comes back. A second call does
// nothing.
void AudioRecordingManager::restore_mute_silently_locked() {
  if (mute_state_.muted) {
    if (mute_state_.prev_muted != true) set_output_muted(false);
    mute_state_.muted = false;
  }
}

void AudioRecordingManager::set_output_muted(bool muted) {
  // The outcome is ignored, as a failed mute must never disturb a dictation.
  (void)host_->set_output_muted(muted);
}

// Can be called repeatedly: a running stream is left alone, a dead one is torn down and reopened.
// is_open_mutex_ is held throughout, so an open and a close never overlap.
Status AudioRecordingManager::start_microphone_stream() {
  std::lock_guard open_lock(is_open_mutex_);
  if (is_open_) {
    bool running;
    {
      std::lock_guard lock(recorder_mutex_);
      // Without a recorder to ask, the open flag is taken at its word.
      running = !recorder_ || recorder_->stream_running();
    }
    if (running) {
      LOG_TRACE(kTarget, "Microphone stream already active");
      return {};
    }
    LOG_WARN(kTarget, "Microphone stream is no longer running (device disconnected?); reopening");
    {
      std::lock_guard lock(mute_mutex_);
      restore_mute_silently_locked();
    }
    {
      std::lock_guard lock(recorder_mutex_);
      recorder_->close();
    }
    {
      std::lock_guard lock(is_capturing_mutex_);
      is_capturing_ = false;
    }
    // Set before the reopening, so that if it fails the next call starts from a closed stream. The
    // cache goes as well, since its handle may belong to the device that vanished.
    is_open_ = false;
    clear_device_cache();
  }
  return open_stream_locked();
}

// Needs is_open_mutex_. is_open_ turns true only after the stream has opened, so each early return
// leaves the manager closed and a later call may try again.
Status AudioRecordingManager::open_stream_locked() {
  // The total is measured with the manager's clock, the breakdown below with the real steady
  // clock, so the two need not add up under a substituted clock.
  const auto started = clock_->now();
  {
    std::lock_guard lock(mute_mutex_);
    restore_mute_silently_locked();
  }
  const AppSettings settings = load_stored_settings(app_);
  auto t0 = Clock::now();
  ResolvedDevice resolved = resolve_input_device(settings);
  const auto device_resolve = Clock::now() - t0;
  t0 = Clock::now();
  // Must run before recorder_mutex_ is taken below, because it locks that mutex itself. On first
  // use it also builds the recorder.
  if (auto st = preload_vad(); !st.ok()) return st;
  const auto vad_ensure = Clock::now() - t0;
  t0 = Clock::now();
  {
    std::lock_guard lock(recorder_mutex_);
    if (recorder_) {
      auto opened = recorder_->rebuild_capture_stream(resolved.device);
      if (!opened.ok()) {
        LOG_WARN(kTarget, "Recorder open failed ({}); re-resolving device and retrying once", opened.error());
        // The handle may have come from the cache and be stale, so the device is looked up afresh
        // for the one retry. resolved is replaced too, so the fallback handling below judges the
        // device that was really opened.
        clear_device_cache();
        resolved = resolve_input_device(settings);
        auto retry = recorder_->rebuild_capture_stream(resolved.device);
        if (!retry.ok()) return make_error("Failed to open recorder: " + retry.error());
      }
    }
    LOG_DEBUG(kTarget, "mic stream breakdown: device_resolve={} vad_ensure={} open={}",
              audio::format_duration(device_resolve), audio::format_duration(vad_ensure),
              audio::format_duration(Clock::now() - t0));
  }
  is_open_ = true;
  if (resolved.fallback_from) {
    // Only the microphone that went missing is forgotten: not the lid-closed one, and not one
    // the user chose meanwhile.
    bool forgotten = false;
    update_settings(app_, [&](AppSettings& s) {
      if (s.selected_microphone == resolved.fallback_from) {
        s.selected_microphone.reset();
        forgotten = true;
      }
    });
    if (forgotten)
      (void)app_.emit("settings-changed", {{"setting", "selected_microphone"}, {"value", "Default"}});
  }
  LOG_INFO(kTarget, "Microphone stream initialized in {}", audio::format_duration(clock_->now() - started));
  return {};
}

// The lid-closed microphone takes precedence while the lid is shut, then the selected one, then
// the system default, which is an empty device. fallback_from is filled only when a successful
// listing lacks the wanted name: an unplugged "USB Mic" returns no device plus "USB Mic", and the
// caller then forgets that choice.
ResolvedDevice AudioRecordingManager::resolve_input_device(const AppSettings& settings) {
  std::string wanted;
  bool have_wanted = false;
  // The lid is checked only when a microphone is configured for it, which spares other setups the
  // cost.
  if (settings.clamshell_microphone) {
    const auto t0 = Clock::now();
    const bool closed = is_clamshell_closed_();
    LOG_DEBUG(kTarget, "device resolve: clamshell_check={} (clamshell={})",
              audio::format_duration(Clock::now() - t0), closed);
    if (closed) {
      wanted = *settings.clamshell_microphone;
      have_wanted = true;
    }
  }
  if (!have_wanted) {
    if (!settings.selected_microphone) {
      LOG_DEBUG(kTarget, "device resolve: no mic configured -> system default");
      return {};
    }
    wanted = *settings.selected_microphone;
  }
  {
    std::lock_guard lock(device_cache_mutex_);
    // The cache holds one device under its name, so a changed choice misses here and overwrites it
    // later.
    if (device_cache_ && device_cache_->name == wanted) {
      LOG_DEBUG(kTarget, "device resolve: cache hit for '{}'", wanted);
      return {device_cache_->device, std::nullopt};
    }
  }
  const auto t0 = Clock::now();
  auto listed = audio::list_input_devices(*host_);
  std::optional<platform::audio::DeviceHandle> found;
  if (!listed.ok()) {
    LOG_DEBUG(kTarget, "Failed to list devices, using default: {}", listed.error());
  } else {
    for (const auto& d : *listed) {
      // Devices are matched by name alone; of two with the same name the first listed is used.
      if (d.name == wanted) {
        found = d.device;
        break;
      }
    }
  }
  LOG_DEBUG(kTarget, "device resolve: enumerate={} (found={})", audio::format_duration(Clock::now() - t0),
            found.has_value());
  if (found) {
    std::lock_guard lock(device_cache_mutex_);
    device_cache_ = CachedDevice{wanted, *found};
    return {found, std::nullopt};
  }
  if (listed.ok()) return {std::nullopt, wanted};
  // A failed listing does not prove the microphone missing, so the default is used without naming
  // a fallback and the saved choice survives.
  return {};
}

void AudioRecordingManager::clear_device_cache() {
  std::lock_guard lock(device_cache_mutex_);
  device_cache_.reset();
}

// Builds the recorder if there is none. The lock covers the whole build, so a pre-load and a
// stream opening at the same moment produce one recorder. The backend and channel settings are
// read only here; an existing recorder keeps those it was built with.
Status AudioRecordingManager::preload_vad() {
  std::lock_guard lock(recorder_mutex_);
  if (recorder_) return {};
  const AppSettings settings = load_stored_settings(app_);
  auto built = create_audio_recorder(to_vad_backend(settings.vad_backend), app_, settings.selected_channel,
                                     stream_sender_slot_, host_);
  if (!built.ok()) return std::move(built).take_error();
  recorder_ = std::move(*built);
  return {};
}

// Holding the shared pointer by value keeps the manager alive during the load. A failure is only
// logged, because opening the stream calls preload_vad again and returns the error there.
void AudioRecordingManager::preload_vad_thread(std::shared_ptr<AudioRecordingManager> manager) {
  if (auto st = manager->preload_vad(); !st.ok())
    LOG_DEBUG("parlen_app_lib::actions", "VAD pre-load failed: {}", st.error());
}

void AudioRecordingManager::stop_microphone_stream() {
  std::lock_guard open_lock(is_open_mutex_);
  if (!is_open_) return;
  stop_stream_locked();
}

// Needs is_open_mutex_. The recorder object is closed but kept, so the next opening does not have
// to build it again.
void AudioRecordingManager::stop_stream_locked() {
  {
    std::lock_guard lock(mute_mutex_);
    restore_mute_silently_locked();
  }
  {
    std::lock_guard lock(recorder_mutex_);
    if (recorder_) {
      bool capturing;
      {
        std::lock_guard cap(is_capturing_mutex_);
        capturing = is_capturing_;
      }
      // A capture still running is ended before the stream closes, and its result is dropped.
      // is_capturing_mutex_ is not held during stop(), so readers of the flag are not blocked
      // meanwhile.
      if (capturing) {
        (void)recorder_->stop();
        std::lock_guard cap(is_capturing_mutex_);
        is_capturing_ = false;
      }
      recorder_->close();
    }
  }
  is_open_ = false;
  LOG_DEBUG(kTarget, "Microphone stream stopped");
}

// Each call outdates the earlier ones through the counter. If one call takes token 5 and a later
// one 6, the first thread wakes, finds 6 and leaves the stream open; only the second may close it.
void AudioRecordingManager::schedule_idle_stream_close() {
  const uint64_t token = ++close_generation_;
  std::weak_ptr<AudioRecordingManager> weak = weak_from_this();
  // Copied out because the manager may be destroyed while the thread sleeps.
  auto clock = clock_;
  const auto delay = idle_close_delay_;
  std::thread([weak, clock, delay, token] {
    clock->sleep_for(delay);
    auto manager = weak.lock();
    if (!manager) return;
    // Held over both the check and the close, so steps run by with_state_locked wait until the
    // close is done. Being declared after manager, the lock is released before what may be the
    // last reference is dropped.
    std::lock_guard state_lock(manager->state_mutex_);
    if (manager->close_generation_.load() == token && manager->state_.kind == RecordingState::Kind::Idle) {
      LOG_INFO(kTarget, "Closing idle microphone stream after {}",
               audio::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(delay)));
      manager->stop_microphone_stream();
    }
  }).detach();
}

// Returns a copy, which may be out of date once the lock is released; use with_state_locked where
// a decision must hold.
RecordingState AudioRecordingManager::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

MicrophoneMode AudioRecordingManager::mode() const {
  std::lock_guard lock(mode_mutex_);
  return mode_;
}

// Only records the mode; opening or closing the stream to match is left to the caller.
void AudioRecordingManager::set_mode(MicrophoneMode mode) {
  std::lock_guard lock(mode_mutex_);
  mode_ = mode;
}

// Waits while an open or close is in progress. True means opened and not yet closed; a device that
// has since disconnected is noticed only by start_microphone_stream.
bool AudioRecordingManager::stream_open() const {
  std::lock_guard lock(is_open_mutex_);
  return is_open_;
}

// Runs step under state_mutex_, which holds off the idle close and the reopening after a device
// change until it returns.
Status AudioRecordingManager::with_state_locked(const std::function<Status(const RecordingState&)>& step) {
  std::lock_guard lock(state_mutex_);
  return step(state_);
}

// Passes the owning pointer itself, so change may replace or reset the recorder; after a reset,
// preload_vad builds a new one from the current settings.
void AudioRecordingManager::with_recorder(
    const std::function<void(std::unique_ptr<audio::AudioRecorder>&)>& change) {
  std::lock_guard lock(recorder_mutex_);
  change(recorder_);
}

void AudioRecordingManager::set_unregister_cancel_shortcut(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex_);
  unregister_cancel_hook_ = std::move(hook);
}

// The hook is copied and called outside the lock, so it may itself install another hook without
// blocking on hook_mutex_. With none set, nothing happens.
void AudioRecordingManager::unregister_cancel_shortcut() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex_);
    hook = unregister_cancel_hook_;
  }
  if (hook) hook();
}

}  // namespace parlen

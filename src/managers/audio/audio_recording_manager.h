#pragma once
// The one owner of the microphone. It picks the input device (the lid-closed microphone
// while the lid is closed), opens and closes the stream through its recorder, keeps the
// stream open between dictations in always-on mode or only around them on demand, closes
// an idle on-demand stream after a delay when lazy closing is on, turns dictations into
// recordings (start, stop with an extra tail, cancel) and mutes the output while
// recording when asked.
//
// Threads: every operation may be called from any thread (the coordinator starts, the
// transcription task stops, the cancel path cancels, commands run on a blocking pool, the
// readiness thread mutes, a pre-load thread builds the recorder, detached idle-close
// timers close). Locks, outer to inner: state_, is_open_, mute_state_, recorder_,
// is_capturing_; mode_ and device_cache_ are innermost (nothing else is taken while one
// is held). is_open_ is held for the whole of every stream open and close, so they never
// overlap. The generations and recording_flag_ are atomics read without locks.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/audio/audio_host.h"
#include "src/app/app_handle.h"
#include "src/audio_toolkit/audio/recorder.h"
#include "src/managers/audio/live_preview_slot.h"

namespace parlen {

struct AppSettings;

// Sleeping and reading the time, replaceable in tests (the idle close waits 30 s).
class ManagerClock {
 public:
  virtual ~ManagerClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};
std::shared_ptr<ManagerClock> system_manager_clock();

// Whether the laptop lid is closed: /proc/acpi/button/lid/*/state reads "closed". A
// machine without a lid, or a state that cannot be read, counts as open.
bool is_lid_closed(const std::filesystem::path& acpi_lid_root = "/proc/acpi/button/lid");

struct RecordingState {
  enum class Kind { Idle, Recording, Stopping };
  Kind kind = Kind::Idle;
  std::string binding_id;  // for Recording
};

enum class MicrophoneMode { AlwaysOn, OnDemand };

struct MuteState {
  bool muted = false;
  std::optional<bool> prev_muted;
};

struct CachedDevice {
  std::string name;
  platform::audio::DeviceHandle device;
};

struct ResolvedDevice {
  std::optional<platform::audio::DeviceHandle> device;  // none: the system default
  std::optional<std::string> fallback_from;
};

struct StartedRecording {
  audio::FirstSamplesReceiver first_samples;
  uint64_t recording_generation = 0;
};

struct AudioRecordingManagerOptions {
  std::shared_ptr<platform::audio::AudioHost> host;  // default: the one in the app's managed state
  std::shared_ptr<ManagerClock> clock;               // default: the system clock
  std::function<bool()> is_clamshell_closed;         // default: is_lid_closed()
  std::chrono::milliseconds idle_close_delay{30000};
};

class AudioRecordingManager : public std::enable_shared_from_this<AudioRecordingManager> {
 public:
  using Options = AudioRecordingManagerOptions;

  // Loads the settings; in always-on mode opens the stream. A stream that cannot be opened
  // then (no input device, no sound server) is logged, and opened once a device appears.
  static Result<std::shared_ptr<AudioRecordingManager>> create(AppHandle& app,
                                                               std::shared_ptr<StreamSenderSlot> slot,
                                                               Options options = {});
  ~AudioRecordingManager();

  // Stream.
  Status start_microphone_stream();
  void stop_microphone_stream();
  ResolvedDevice resolve_input_device(const AppSettings& settings);
  void clear_device_cache();
  Status preload_vad();
  static void preload_vad_thread(std::shared_ptr<AudioRecordingManager> manager);
  bool is_recording() const { return recording_flag_.load(); }
  void schedule_idle_stream_close();
  void set_output_muted(bool muted);

  // Recordings.
  Result<StartedRecording> try_start_recording(const std::string& binding_id, uint8_t vad_mode);
  std::optional<std::vector<float>> stop_recording(const std::string& binding_id, uint64_t cancel_generation);
  void cancel_recording();
  void apply_mute();
  void remove_mute();

  // The cancel binding is registered while a recording runs; the shortcut layer installs
  // how it is taken away again. Without a hook this does nothing.
  void set_unregister_cancel_shortcut(std::function<void()> hook);
  void unregister_cancel_shortcut();

  // Fields the audio commands work on.
  RecordingState state() const;
  MicrophoneMode mode() const;
  void set_mode(MicrophoneMode mode);
  bool stream_open() const;
  uint64_t bump_close_generation() { return ++close_generation_; }
  uint64_t cancel_generation() const { return cancel_generation_.load(); }
  uint64_t recording_generation() const { return recording_generation_.load(); }
  uint64_t next_recording_generation() { return ++recording_generation_; }
  const std::shared_ptr<StreamSenderSlot>& stream_sender_slot() const { return stream_sender_slot_; }
  const std::shared_ptr<platform::audio::AudioHost>& host() const { return host_; }
  AppHandle& app() const { return app_; }

  // Runs `step` with the state lock held (the channel and back-end commands hold it across
  // a stream restart so no recording can start meanwhile). `step` sees the state.
  Status with_state_locked(const std::function<Status(const RecordingState&)>& step);
  // Runs `change` on the recorder slot under its lock.
  void with_recorder(const std::function<void(std::unique_ptr<audio::AudioRecorder>&)>& change);

 private:
  AudioRecordingManager(AppHandle& app, std::shared_ptr<StreamSenderSlot> slot, Options options,
                        MicrophoneMode mode);
  void restore_mute_silently_locked();  // mute_state_ held by the caller
  void close_or_schedule_after_recording();
  Status open_stream_locked();  // is_open_ held by the caller
  void stop_stream_locked();    // is_open_ held by the caller
  // In always-on mode and while idle, opens the stream (or reopens a dead one) on a thread of
  // its own; called on each device change.
  void open_always_on_stream_soon();

  AppHandle& app_;
  mutable std::mutex state_mutex_;
  RecordingState state_;
  mutable std::mutex mode_mutex_;
  MicrophoneMode mode_;
  mutable std::mutex recorder_mutex_;
  std::unique_ptr<audio::AudioRecorder> recorder_;
  mutable std::mutex is_open_mutex_;
  bool is_open_ = false;
  std::mutex is_capturing_mutex_;
  bool is_capturing_ = false;
  std::mutex mute_mutex_;
  MuteState mute_state_;
  std::atomic<uint64_t> close_generation_{0};
  std::atomic<uint64_t> cancel_generation_{0};
  std::shared_ptr<StreamSenderSlot> stream_sender_slot_;
  std::atomic<bool> recording_flag_{false};
  std::atomic<uint64_t> recording_generation_{0};
  std::mutex device_cache_mutex_;
  std::optional<CachedDevice> device_cache_;

  std::shared_ptr<platform::audio::AudioHost> host_;
  std::shared_ptr<ManagerClock> clock_;
  std::function<bool()> is_clamshell_closed_;
  std::chrono::milliseconds idle_close_delay_;
  std::mutex hook_mutex_;  // guards unregister_cancel_hook_ (innermost)
  std::function<void()> unregister_cancel_hook_;
  std::atomic<bool> reopen_pending_{false};
  // Last: no device-change notice reaches a manager being destroyed.
  std::unique_ptr<platform::audio::Subscription> device_changes_;
};

}  // namespace parlen

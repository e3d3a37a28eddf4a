#pragma once
// The microphone engine under the recording manager. An AudioRecorder owns one worker
// thread that opens the input stream, drains the capture ring and, while a recording is
// active, converts to 16 kHz frames, gates them by voice activity, keeps the speech and
// forwards it to the live preview. The handle talks to the worker only through commands.
//
// Threads: the caller of the recorder operations (the manager, under its recorder lock;
// rebuild_capture_stream, stop and close block until the worker answers or ends), the
// worker thread (owns the stream, the ring's reading end, the resampler, the visualizer
// and the collected samples), and the device's real-time thread (data and error
// callbacks). The detector is shared behind SharedDetector::mutex; the worker holds it per
// frame, at Start and at Stop. The level and samples callbacks run on the worker thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/audio/audio_host.h"
#include "src/audio_toolkit/audio/channel.h"
#include "src/audio_toolkit/audio/input_stream.h"
#include "src/audio_toolkit/audio/visualizer.h"
#include "src/audio_toolkit/vad/vad.h"

namespace parlen::audio {

struct SharedDetector {
  std::mutex mutex;
  std::unique_ptr<vad::VoiceActivityDetector> detector;
};

using SamplesCallback = std::function<void(std::span<const float>)>;
// An empty message: audio of the recording has been processed.
struct FirstSamples {};
using FirstSamplesReceiver = Receiver<FirstSamples>;

struct StartCommand {
  Sender<FirstSamples> first_samples;
  std::chrono::steady_clock::time_point requested_at;
  uint8_t vad_mode = 1;  // 0 keep everything; 1 detector, normal hangover; 2 detector, long hangover
};
struct StopCommand {
  Sender<std::vector<float>> reply;
};
struct ShutdownCommand {};
using RecorderCommand = std::variant<StartCommand, StopCommand, ShutdownCommand>;

enum class RecorderErrorKind { Generic, PermissionDenied };

// Whether a stream-open error text means the microphone permission is missing.
bool is_permission_denied_error(std::string_view text);

struct RecorderParts {
  std::shared_ptr<platform::audio::AudioHost> host;
  std::optional<size_t> selected_channel;
  std::shared_ptr<SharedDetector> detector;  // null: every frame is kept
  size_t detector_frame_size = 0;
  size_t normal_hangover = 0;
  size_t long_hangover = 0;
  std::shared_ptr<LevelCallback> level_callback;
  std::shared_ptr<SamplesCallback> samples_callback;
};

class AudioRecorder {
 public:
  explicit AudioRecorder(RecorderParts parts);
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Opens the worker for `device`, or for the default input device when none is given.
  // A healthy running worker is left alone (the device is then not looked at).
  Status rebuild_capture_stream(std::optional<platform::audio::DeviceHandle> device);
  Result<FirstSamplesReceiver> start(uint8_t vad_mode);
  Result<std::vector<float>> stop();
  void close();

  // A worker runs, has not ended and reported no stream failure.
  bool stream_running() const;
  bool is_open() const { return static_cast<bool>(commands_); }
  RecorderErrorKind last_error_kind() const { return last_error_kind_; }
  const std::optional<platform::audio::DeviceHandle>& device() const { return device_; }

  std::optional<size_t> selected_channel() const { return selected_channel_; }
  void set_selected_channel(std::optional<size_t> channel) { selected_channel_ = channel; }
  size_t frame_size() const { return detector_frame_size_; }
  size_t normal_hangover() const { return normal_hangover_; }
  size_t long_hangover() const { return long_hangover_; }
  const std::shared_ptr<SharedDetector>& detector() const { return detector_; }
  const std::shared_ptr<std::atomic<bool>>& stream_failed() const { return stream_failed_; }

 private:
  std::shared_ptr<platform::audio::AudioHost> host_;
  std::optional<size_t> selected_channel_;
  Sender<RecorderCommand> commands_;
  std::optional<platform::audio::DeviceHandle> device_;
  std::shared_ptr<InputConfigCache> config_cache_;
  std::shared_ptr<std::atomic<bool>> stream_failed_;
  std::thread worker_;
  std::shared_ptr<std::atomic<bool>> worker_finished_;
  std::shared_ptr<SharedDetector> detector_;
  size_t detector_frame_size_;
  size_t normal_hangover_;
  size_t long_hangover_;
  std::shared_ptr<LevelCallback> level_callback_;
  std::shared_ptr<SamplesCallback> samples_callback_;
  RecorderErrorKind last_error_kind_ = RecorderErrorKind::Generic;
};

}  // namespace parlen::audio

// Turning one dictation into a recording: start, stop (with the extra tail and padding
// of very short recordings), cancel, and the output mute while recording.

#include "src/managers/audio/audio_recording_manager.h"
#include "src/settings/settings_store.h"
#include "src/utils/log.h"

namespace parlen {

namespace {
constexpr const char* kTarget = "parlen_app_lib::managers::audio";
// The longest single sleep during the tail, and so roughly the longest a cancel waits to be
// noticed there.
constexpr auto kTailSlice = std::chrono::milliseconds(25);
// Recordings shorter than a second are padded with silence to 1.25 s.
constexpr size_t kShortRecording = 16000;
constexpr size_t kPaddedLength = 20000;

std::string prev_muted_text(const std::optional<bool>& v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}
}  // namespace

// The state lock is held to the end, so two starts cannot both find Idle. The state, the flag and
// is_capturing_ change only once the recorder has started, so each error return leaves the manager
// Idle.
Result<StartedRecording> AudioRecordingManager::try_start_recording(const std::string& binding_id,
                                                                    uint8_t vad_mode) {
  std::lock_guard state_lock(state_mutex_);
  if (state_.kind != RecordingState::Kind::Idle) return make_error("Already recording");
  ++close_generation_;
  if (auto st = start_microphone_stream(); !st.ok()) {
    LOG_ERROR(kTarget, "Failed to open microphone stream: {}", st.error());
    return std::move(st).take_error();
  }
  // Taken only after the stream call has returned: is_open_ comes before recorder_ in the lock
  // order, and holding this across the call would reverse it.
  std::lock_guard recorder_lock(recorder_mutex_);
  if (!recorder_) return make_error("Recorder not available");
  auto first = recorder_->start(vad_mode);
  if (!first.ok()) return make_error("Failed to start recorder: " + first.error());
  // Stop and cancel raise the same counter, so while the returned number still equals
  // recording_generation(), neither has been called since.
  const uint64_t generation = ++recording_generation_;
  {
    std::lock_guard lock(is_capturing_mutex_);
    is_capturing_ = true;
  }
  state_ = RecordingState{RecordingState::Kind::Recording, binding_id};
  recording_flag_ = true;
  LOG_DEBUG(kTarget, "Recording requested for binding {}", binding_id);
  return StartedRecording{std::move(*first), generation};
}

void AudioRecordingManager::close_or_schedule_after_recording() {
  if (mode() != MicrophoneMode::OnDemand) return;
  // Settings are read afresh at each end of a recording, so a changed choice takes effect without
  // a restart.
  if (load_stored_settings(app_).lazy_stream_close)
    schedule_idle_stream_close();
  else
    stop_microphone_stream();
}

// Gives nothing when this binding is not the one recording or when a cancel came in, and an empty
// vector when the recorder is absent or fails to stop. The caller passes the cancel_generation()
// it saw earlier; any difference from the current value counts as a cancel.
std::optional<std::vector<float>> AudioRecordingManager::stop_recording(const std::string& binding_id,
                                                                        uint64_t cancel_generation) {
  ++recording_generation_;
  {
    std::lock_guard lock(state_mutex_);
    if (state_.kind != RecordingState::Kind::Recording || state_.binding_id != binding_id)
      return std::nullopt;
    // Stopping keeps new starts out while the lock is free during the tail, and a second stop for
    // the same binding finds no recording and returns.
    state_ = RecordingState{RecordingState::Kind::Stopping, {}};
  }

  const uint64_t extra_ms = load_stored_settings(app_).extra_recording_buffer_ms;
  if (extra_ms > 0) {
    LOG_DEBUG(kTarget, "Extra recording buffer: sleeping {}ms before stopping", extra_ms);
    const auto until = clock_->now() + std::chrono::milliseconds(extra_ms);
    while (true) {
      if (cancel_generation_.load() != cancel_generation) {
        LOG_DEBUG(kTarget, "Recording stop cancelled during extra buffer");
        // Leaves only the wait: the recorder must still be stopped and the state returned to Idle
        // below.
        break;
      }
      const auto now = clock_->now();
      if (now >= until) break;
      // With 60 ms of tail and exact sleeps, the slices are 25, 25 and 10 ms. Rounding up keeps a
      // remainder under one millisecond from becoming a zero sleep that spins.
      clock_->sleep_for(std::min(kTailSlice, std::chrono::ceil<std::chrono::milliseconds>(until - now)));
    }
  }

  std::vector<float> samples;
  {
    std::lock_guard lock(recorder_mutex_);
    if (!recorder_) {
      LOG_ERROR(kTarget, "Recorder not available");
    } else if (auto stopped = recorder_->stop(); stopped.ok()) {
      samples = std::move(*stopped);
    } else {
      LOG_ERROR(kTarget, "stop() failed: {}", stopped.error());
    }
  }
  {
    std::lock_guard lock(is_capturing_mutex_);
    is_capturing_ = false;
  }
  {
    // Idle comes only after the recorder has stopped, so a new start cannot reach it halfway
    // through this stop.
    std::lock_guard lock(state_mutex_);
    state_ = RecordingState{};
    recording_flag_ = false;
  }
  close_or_schedule_after_recording();

  // Checked again because a cancel may arrive after the last look in the loop, or when there is no
  // tail and the loop never ran.
  if (cancel_generation_.load() != cancel_generation) {
    LOG_DEBUG(kTarget, "Recording stop cancelled; discarding captured samples");
    return std::nullopt;
  }
  // 8000 samples grow to 20000, while 16000 or 18000 stay as they are. An empty result stays
  // empty, so silence is not passed off as a recording.
  if (!samples.empty() && samples.size() < kShortRecording) samples.resize(kPaddedLength, 0.0f);
  return samples;
}

void AudioRecordingManager::cancel_recording() {
  ++recording_generation_;
  // Raised before the state is looked at: a stop already under way compares this number, drops its
  // samples and does the clean-up itself, so the Stopping case can just return.
  ++cancel_generation_;
  {
    std::lock_guard lock(state_mutex_);
    switch (state_.kind) {
      case RecordingState::Kind::Idle:
        return;
      case RecordingState::Kind::Stopping:
        LOG_DEBUG(kTarget, "Cancellation requested while recording is stopping");
        return;
      case RecordingState::Kind::Recording:
        state_ = RecordingState{};
        recording_flag_ = false;
        break;
    }
  }
  {
    std::lock_guard lock(recorder_mutex_);
    if (recorder_) (void)recorder_->stop();
  }
  {
    std::lock_guard lock(is_capturing_mutex_);
    is_capturing_ = false;
  }
  close_or_schedule_after_recording();
}

void AudioRecordingManager::apply_mute() {
  std::lock_guard open_lock(is_open_mutex_);
  std::lock_guard mute_lock(mute_mutex_);
  // A second call must not query the output again, or it would save our own mute as the user's
  // earlier setting.
  if (mute_state_.muted || !is_open_) return;
  auto current = host_->output_muted();
  mute_state_.prev_muted = current.ok() ? std::optional<bool>(*current) : std::nullopt;
  set_output_muted(true);
  mute_state_.muted = true;
  LOG_DEBUG(kTarget, "Mute applied (prev_muted={})", prev_muted_text(mute_state_.prev_muted));
}

void AudioRecordingManager::remove_mute() {
  std::lock_guard lock(mute_mutex_);
  if (!mute_state_.muted) return;
  // Only a known earlier mute is left in place. Both false and an unknown earlier state (the query
  // failed) lead to unmuting, so the user is not left without sound.
  if (mute_state_.prev_muted != true) set_output_muted(false);
  mute_state_.muted = false;
  LOG_DEBUG(kTarget, "Mute removed (restored prev_muted={})", prev_muted_text(mute_state_.prev_muted));
}

}  // namespace parlen

/*
 * Carries messages from their senders to the one loop that owns the dictation state machine.
 * Senders put messages into a locked queue, and the loop takes them out in order and hands each to
 * the machine with the current instant. While a release is parked, the loop waits no longer than
 * its deadline and then lets it expire. Closing the channel ends the loop once the queued messages
 * have been handled.
 */
#include "src/transcription_coordinator/transcription_coordinator.h"

#include <fmt/format.h>

#include "src/settings/enum_names.h"
#include "src/utils/log.h"

namespace parlen {

namespace {
constexpr const char* kTarget = "parlen_app_lib::transcription_coordinator";
constexpr const char* kChannelClosed = "Transcription coordinator channel closed";
}  // namespace

// Used for the log. The threshold is cut to whole milliseconds, so 1,500,000 ns prints as 1.
std::string describe(const CoordinatorInput& input) {
  switch (input.kind) {
    case CoordinatorInput::Kind::Input:
      return fmt::format(
          "input binding={} hotkey={} pressed={} activation={} hold_threshold_ms={} bypass_debounce={}",
          input.binding_id, input.hotkey, input.pressed, stored_name(input.activation),
          std::chrono::duration_cast<std::chrono::milliseconds>(input.hold_threshold).count(),
          input.bypass_debounce);
    case CoordinatorInput::Kind::Cancel:
      return fmt::format("cancel recording_was_active={}", input.recording_was_active);
    case CoordinatorInput::Kind::ProcessingFinished:
      return "processing finished";
  }
  return "unknown";
}

bool CoordinatorChannel::send(CoordinatorInput input) {
  {
    std::lock_guard lock(mutex_);
    // After closing, the message is dropped and the caller gets false.
    if (closed_) return false;
    queue_.push_back(std::move(input));
  }
  // Notified after the lock is released, so the woken receiver need not wait for the mutex.
  ready_.notify_one();
  return true;
}

std::optional<CoordinatorInput> CoordinatorChannel::receive() {
  std::unique_lock lock(mutex_);
  // The condition also covers spurious wake-ups and messages queued before the wait began.
  ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
  // An empty queue here means the channel is closed; messages sent before closing are still
  // delivered first.
  if (queue_.empty()) return std::nullopt;
  CoordinatorInput input = std::move(queue_.front());
  queue_.pop_front();
  return input;
}

CoordinatorChannel::Wait CoordinatorChannel::receive_until(std::chrono::steady_clock::time_point deadline,
                                                           std::optional<CoordinatorInput>& out) {
  std::unique_lock lock(mutex_);
  ready_.wait_until(lock, deadline, [this] { return closed_ || !queue_.empty(); });
  // The queue is checked first, so a waiting message wins over both a passed deadline and closing.
  // In those two cases `out` is left untouched.
  if (!queue_.empty()) {
    out.emplace(std::move(queue_.front()));
    queue_.pop_front();
    return Wait::Message;
  }
  return closed_ ? Wait::Closed : Wait::TimedOut;
}

void CoordinatorChannel::close() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a receiver about to wait cannot miss the change.
    closed_ = true;
  }
  ready_.notify_all();
}

void TranscriptionCoordinator::post(CoordinatorInput input) const {
  // The senders return nothing, so a message lost to a closed channel shows only in the log.
  if (!channel_->send(std::move(input))) LOG_WARN(kTarget, "{}", kChannelClosed);
}

void TranscriptionCoordinator::send_to_coordinator(std::string_view binding_id, std::string_view hotkey,
                                                   bool pressed, ShortcutActivation activation,
                                                   std::chrono::nanoseconds hold_threshold,
                                                   bool bypass_debounce) const {
  CoordinatorInput input;
  input.binding_id = binding_id;
  input.hotkey = hotkey;
  input.pressed = pressed;
  input.activation = activation;
  input.hold_threshold = hold_threshold;
  input.bypass_debounce = bypass_debounce;
  post(std::move(input));
}

void TranscriptionCoordinator::send_cancel(bool recording_was_active) const {
  post(CoordinatorInput::cancel(recording_was_active));
}

void TranscriptionCoordinator::send_processing_finished() const {
  post(CoordinatorInput::processing_finished());
}

void coordinator_loop(std::shared_ptr<AppHandle> app, std::shared_ptr<CoordinatorChannel> channel,
                      CoordinatorHooks hooks, std::function<CoordinatorInstant()> now) {
  // The machine lives on this thread's stack and needs no lock. It refers to the application,
  // which the shared pointer parameter keeps alive for the whole loop.
  CoordinatorMachine machine(*app, std::move(hooks));
  while (true) {
    std::optional<CoordinatorInput> input;
    // Asked again in each round, because the last message may have parked or cleared a release.
    if (auto deadline = machine.release_deadline()) {
      const auto waited = channel->receive_until(*deadline, input);
      if (waited == CoordinatorChannel::Wait::Closed) break;
      if (waited == CoordinatorChannel::Wait::TimedOut) {
        machine.expire_release();
        continue;
      }
    } else {
      input = channel->receive();
      if (!input) break;
    }
    // Taken on receipt, so holds and debounce are measured by the loop's clock and not by the time
    // of sending.
    const CoordinatorInstant received_at = now();
    LOG_DEBUG(kTarget, "Coordinator received {}", describe(*input));
    machine.handle(std::move(*input), received_at);
  }
  LOG_DEBUG(kTarget, "Transcription coordinator exited");
}

}  // namespace parlen

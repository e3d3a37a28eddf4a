#pragma once
// The transcription coordinator's channel and thread: shortcut back ends, the second start,
// the signals, cancellation and the end of each transcription post CoordinatorInput messages;
// the coordinator thread takes them in order and drives the dictation state machine
// (coordinator_machine.h), which runs the bindings' start and stop actions synchronously.
//
// Threads: send from any thread, never blocking; one coordinator thread receives. The
// channel's mutex guards its queue and its closed flag.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/app/app_handle.h"
#include "src/transcription_coordinator/coordinator_input.h"
#include "src/transcription_coordinator/coordinator_machine.h"

namespace parlen {

// One line describing a message, as the coordinator logs it on arrival.
std::string describe(const CoordinatorInput& input);

class CoordinatorChannel {
 public:
  // False when the receiving side is gone.
  bool send(CoordinatorInput input);
  // Blocks for the next message; none once closed and drained.
  std::optional<CoordinatorInput> receive();
  enum class Wait { Message, TimedOut, Closed };
  // Waits until `deadline` at most; a message already queued is taken even after it.
  Wait receive_until(std::chrono::steady_clock::time_point deadline, std::optional<CoordinatorInput>& out);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<CoordinatorInput> queue_;
  bool closed_ = false;
};

// The sending side, registered as managed state for the life of the process.
class TranscriptionCoordinator {
 public:
  explicit TranscriptionCoordinator(std::shared_ptr<CoordinatorChannel> channel)
      : channel_(std::move(channel)) {}
  bool send(CoordinatorInput input) const { return channel_->send(std::move(input)); }

  // Each logs "Transcription coordinator channel closed" and drops the message when the
  // coordinator thread is gone.
  void send_to_coordinator(std::string_view binding_id, std::string_view hotkey, bool pressed,
                           ShortcutActivation activation, std::chrono::nanoseconds hold_threshold,
                           bool bypass_debounce) const;
  void send_cancel(bool recording_was_active) const;
  void send_processing_finished() const;

 private:
  void post(CoordinatorInput input) const;
  std::shared_ptr<CoordinatorChannel> channel_;
};

// The coordinator thread's body; returns when the channel closes. `now` reads the monotonic
// clock (replaced in tests).
void coordinator_loop(
    std::shared_ptr<AppHandle> app, std::shared_ptr<CoordinatorChannel> channel, CoordinatorHooks hooks,
    std::function<CoordinatorInstant()> now = [] { return std::chrono::steady_clock::now(); });

}  // namespace parlen

#pragma once
// The transcription coordinator's channel: shortcut back ends, the second start, the signals
// and cancellation post CoordinatorInput messages; the coordinator thread takes them in order.
//
// Until the dictation pipeline drives the coordinator, coordinator_loop only logs what it
// receives (target parlen_app_lib::transcription_coordinator), so every remote-control path
// can already be followed end to end.
//
// Threads: send from any thread; one coordinator thread receives. The channel's mutex guards
// its queue and its closed flag.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/app/app_handle.h"
#include "src/settings/settings_types.h"

namespace parlen {

struct CoordinatorInput {
  enum class Kind { Input, Cancel, ProcessingFinished };
  Kind kind = Kind::Input;
  // Input:
  std::string binding_id;
  std::string hotkey;
  bool pressed = false;
  ShortcutActivation activation = ShortcutActivation::Toggle;
  std::chrono::milliseconds hold_threshold{0};
  bool debounce_exempt = false;
  // Cancel: whether a recording was running when the cancellation began.
  bool recording_was_active = false;
};

// One line describing a message, as the stand-in coordinator logs it.
std::string describe(const CoordinatorInput& input);

class CoordinatorChannel {
 public:
  // False when the receiving side is gone.
  bool send(CoordinatorInput input);
  // Blocks for the next message; none once closed and drained.
  std::optional<CoordinatorInput> receive();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<CoordinatorInput> queue_;
  bool closed_ = false;
};

// The sending side, registered as managed state.
class TranscriptionCoordinator {
 public:
  explicit TranscriptionCoordinator(std::shared_ptr<CoordinatorChannel> channel)
      : channel_(std::move(channel)) {}
  bool send(CoordinatorInput input) const { return channel_->send(std::move(input)); }

 private:
  std::shared_ptr<CoordinatorChannel> channel_;
};

// Posts one input message; logs "Transcription coordinator channel closed" when it cannot.
void send_to_coordinator(const TranscriptionCoordinator& coordinator, std::string_view binding_id,
                         std::string_view hotkey, bool pressed, ShortcutActivation activation,
                         std::chrono::milliseconds hold_threshold, bool debounce_exempt);

// The coordinator thread's body; returns when the channel closes.
void coordinator_loop(std::shared_ptr<AppHandle> app, std::shared_ptr<CoordinatorChannel> channel);

}  // namespace parlen

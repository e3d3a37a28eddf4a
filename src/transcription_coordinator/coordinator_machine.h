#pragma once
// The dictation state machine of the coordinator thread: turns presses and releases into the
// start and stop of a binding's action according to the activation mode, filters key chatter,
// holds each release back for 50 ms, tells a tap from a hold, and remembers one press that
// arrives while the previous dictation is still being processed.
//
// Pure over time: every operation takes the current instant, so tests drive it with a clock
// of their own. Owned and used by one thread; no locks.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/app/app_handle.h"
#include "src/shortcut/shortcut_dispatch.h"
#include "src/transcription_coordinator/coordinator_input.h"

namespace parlen {

using CoordinatorInstant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds kReleaseHoldBack{50};
inline constexpr std::chrono::milliseconds kDebounce{30};

struct CoordinatorStage {
  enum class Kind { Idle, Recording, Processing };
  Kind kind = Kind::Idle;
  // Recording:
  std::string binding_id;
  CoordinatorInstant started_at{};
  bool locked = false;
};

struct PendingRelease {
  std::string binding_id;
  std::string hotkey;
  CoordinatorInstant deadline{};
  CoordinatorInstant released_at{};
  std::chrono::nanoseconds hold_threshold{0};
};

struct RememberedPress {
  std::string binding_id;
  std::string hotkey;
  CoordinatorInstant pressed_at{};
  bool locked = false;
};

struct ActionCall {
  enum class Kind { Start, Stop };
  Kind kind = Kind::Start;
  std::string binding_id;
  std::string hotkey;
};

// What the machine needs of the application: the binding's action, and whether the audio
// recording manager records (false when there is none).
struct CoordinatorHooks {
  std::function<std::shared_ptr<ShortcutAction>(std::string_view binding_id)> action_for;
  std::function<bool()> is_recording;
};

class CoordinatorMachine {
 public:
  CoordinatorMachine(AppHandle& app, CoordinatorHooks hooks) : app_(app), hooks_(std::move(hooks)) {}

  void handle(CoordinatorInput input, CoordinatorInstant now);
  // The pending release's deadline passed with no message.
  void expire_release();

  std::optional<CoordinatorInstant> release_deadline() const {
    return pending_release_ ? std::optional(pending_release_->deadline) : std::nullopt;
  }
  const CoordinatorStage& stage() const { return stage_; }
  const std::optional<RememberedPress>& remembered_press() const { return remembered_press_; }

 private:
  void handle_input(CoordinatorInput input, CoordinatorInstant now);
  void handle_by_stage(CoordinatorInput input, CoordinatorInstant now, bool latched);
  std::optional<ActionCall> decide_tap_or_hold(std::string binding_id, std::string hotkey,
                                               CoordinatorInstant released_at,
                                               std::chrono::nanoseconds hold_threshold);
  void dispatch_action(ActionCall call);

  AppHandle& app_;
  CoordinatorHooks hooks_;
  CoordinatorStage stage_;
  std::optional<PendingRelease> pending_release_;
  std::optional<RememberedPress> remembered_press_;
  std::optional<CoordinatorInstant> last_press_;
};

}  // namespace parlen

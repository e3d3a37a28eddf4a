/*
 * Decides from presses, releases, cancellations and completion messages when a binding's action
 * starts and stops. Key input goes through the release hold-back and the press debounce, and what
 * is left acts according to the current stage. A parked release takes effect only when the owner
 * calls expire_release after the deadline, so the owner must watch release_deadline. The stage is
 * changed before an action is called, and a start that did not lead to recording is taken back to
 * Idle. Processing ends only with the ProcessingFinished message.
 */
#include "src/transcription_coordinator/coordinator_machine.h"

#include "src/utils/duration_text.h"
#include "src/utils/log.h"

namespace parlen {

namespace {

constexpr const char* kTarget = "parlen_app_lib::transcription_coordinator";

// A difference of two instants that would be negative counts as zero.
std::chrono::nanoseconds since(CoordinatorInstant later, CoordinatorInstant earlier) {
  return later > earlier ? later - earlier : std::chrono::nanoseconds(0);
}

}  // namespace

void CoordinatorMachine::handle(CoordinatorInput input, CoordinatorInstant now) {
  switch (input.kind) {
    case CoordinatorInput::Kind::Cancel:
      // Both are dropped so that neither an old release nor a remembered press can act after the
      // cancellation.
      pending_release_.reset();
      remembered_press_.reset();
      // A Processing stage is kept, since ProcessingFinished is what ends it.
      if (stage_.kind == CoordinatorStage::Kind::Recording) stage_ = CoordinatorStage{};
      return;
    case CoordinatorInput::Kind::ProcessingFinished:
      stage_ = CoordinatorStage{};
      if (remembered_press_) {
        // Moved out and cleared before the action runs, so one remembered press starts at most one
        // recording.
        RememberedPress press = std::move(*remembered_press_);
        remembered_press_.reset();
        LOG_DEBUG(kTarget, "Pipeline drained; starting remembered press for '{}'", press.binding_id);
        // Keeps the instant of the key press, not of this start. A key pressed at 0 ms, started
        // here at 400 ms and released at 600 ms counts as held for 600 ms.
        stage_ = CoordinatorStage{CoordinatorStage::Kind::Recording, press.binding_id, press.pressed_at,
                                  press.locked};
        dispatch_action(
            ActionCall{ActionCall::Kind::Start, std::move(press.binding_id), std::move(press.hotkey)});
      }
      return;
    case CoordinatorInput::Kind::Input:
      handle_input(std::move(input), now);
      return;
  }
}

void CoordinatorMachine::handle_input(CoordinatorInput input, CoordinatorInstant now) {
  const bool toggle = input.activation == ShortcutActivation::Toggle;
  // Latched means that a press, not a release, ends the dictation: in toggle mode, or after a tap
  // has locked the recording or the remembered press. Releases then change nothing.
  const bool latched = toggle || (stage_.kind == CoordinatorStage::Kind::Recording && stage_.locked) ||
                       (remembered_press_ && remembered_press_->locked);

  if (!latched) {
    if (input.pressed) {
      // The key's up-and-down within the hold-back counts as if it had never gone up.
      if (pending_release_ && pending_release_->binding_id == input.binding_id) {
        // Neither the stage nor last_press_ changes: up at 100 ms and down again at 130 ms
        // continues the same recording with its first start time.
        pending_release_.reset();
        return;
      }
    } else {
      // The binding whose release matters now: the one recording or, while busy, the one
      // remembered. Other releases are not parked.
      const std::string* focus = nullptr;
      if (stage_.kind == CoordinatorStage::Kind::Recording) {
        focus = &stage_.binding_id;
      } else if (stage_.kind == CoordinatorStage::Kind::Processing && remembered_press_) {
        focus = &remembered_press_->binding_id;
      }
      if (focus && *focus == input.binding_id && !pending_release_) {
        // Only HoldOrToggle can see a tap. With a zero threshold every release counts as the end
        // of a hold.
        const auto threshold = input.activation == ShortcutActivation::HoldOrToggle
                                   ? input.hold_threshold
                                   : std::chrono::nanoseconds(0);
        // The release instant is stored apart from the deadline so that the hold-back does not
        // lengthen the hold. With a 300 ms threshold, down at 0 and up at 290 ms is decided from
        // 340 ms on, but still as a 290 ms tap.
        pending_release_ = PendingRelease{std::move(input.binding_id), std::move(input.hotkey),
                                          now + kReleaseHoldBack, now, threshold};
        return;
      }
      handle_by_stage(std::move(input), now, latched);
      return;
    }
  }

  if (input.pressed && !input.bypass_debounce) {
    // The last accepted press is shared by all bindings, and a dropped press does not move it:
    // after one at 100 ms, a press at 120 ms is dropped and one at 130 ms passes. An instant
    // before the last press is dropped too.
    if (last_press_ && (now < *last_press_ || now - *last_press_ < kDebounce)) {
      LOG_DEBUG(kTarget, "Debounced press for '{}'", input.binding_id);
      return;
    }
    last_press_ = now;
  }
  handle_by_stage(std::move(input), now, latched);
}

void CoordinatorMachine::handle_by_stage(CoordinatorInput input, CoordinatorInstant now, bool latched) {
  const bool toggle = input.activation == ShortcutActivation::Toggle;
  switch (stage_.kind) {
    case CoordinatorStage::Kind::Idle:
      if (!input.pressed) return;
      // Set before the call because dispatch_action looks for this stage when it has to undo a
      // failed start. The id is copied here, as the call below moves it away.
      stage_ = CoordinatorStage{CoordinatorStage::Kind::Recording, input.binding_id, now, toggle};
      dispatch_action(
          ActionCall{ActionCall::Kind::Start, std::move(input.binding_id), std::move(input.hotkey)});
      return;

    case CoordinatorStage::Kind::Recording:
      if (input.binding_id != stage_.binding_id) {
        if (input.pressed)
          LOG_DEBUG(kTarget, "Ignoring press for '{}': another binding is recording", input.binding_id);
        return;
      }
      if (input.pressed) {
        // This is the second press of a toggle, or the press that ends a recording locked by a
        // tap.
        if (latched) {
          stage_ = CoordinatorStage{CoordinatorStage::Kind::Processing};
          dispatch_action(
              ActionCall{ActionCall::Kind::Stop, std::move(input.binding_id), std::move(input.hotkey)});
        } else {
          LOG_DEBUG(kTarget, "Ignoring press for '{}': key is held", input.binding_id);
        }
        return;
      }
      // An unlatched release of the recording binding comes here only when another release is
      // already parked, and is then decided at once.
      if (!latched) {
        const auto threshold = input.activation == ShortcutActivation::HoldOrToggle
                                   ? input.hold_threshold
                                   : std::chrono::nanoseconds(0);
        if (auto call =
                decide_tap_or_hold(std::move(input.binding_id), std::move(input.hotkey), now, threshold))
          dispatch_action(std::move(*call));
      }
      return;

    case CoordinatorStage::Kind::Processing:
      // Just one press is remembered while busy; until it is forgotten, presses of other bindings
      // are ignored.
      if (!remembered_press_) {
        if (input.pressed) {
          LOG_DEBUG(kTarget, "Remembering press for '{}': pipeline busy", input.binding_id);
          remembered_press_ =
              RememberedPress{std::move(input.binding_id), std::move(input.hotkey), now, toggle};
        } else {
          LOG_DEBUG(kTarget, "Ignoring input for '{}': pipeline busy", input.binding_id);
        }
        return;
      }
      if (input.binding_id != remembered_press_->binding_id) {
        LOG_DEBUG(kTarget, "Ignoring input for '{}': '{}' is already pending", input.binding_id,
                  remembered_press_->binding_id);
        return;
      }
      // A second press takes back a remembered toggle or locked press, so nothing starts when the
      // pipeline drains.
      if (input.pressed && (remembered_press_->locked || toggle)) {
        LOG_DEBUG(kTarget, "Forgetting remembered press for '{}'", input.binding_id);
        remembered_press_.reset();
        return;
      }
      LOG_DEBUG(kTarget, "Ignoring input for '{}': pipeline busy", input.binding_id);
      return;
  }
}

void CoordinatorMachine::expire_release() {
  if (!pending_release_) return;
  PendingRelease pending = std::move(*pending_release_);
  pending_release_.reset();
  switch (stage_.kind) {
    case CoordinatorStage::Kind::Idle:
      return;
    case CoordinatorStage::Kind::Recording:
      // The stage may have moved on since the release was parked, so it must still concern the
      // same binding.
      if (stage_.binding_id != pending.binding_id) return;
      if (auto call = decide_tap_or_hold(std::move(pending.binding_id), std::move(pending.hotkey),
                                         pending.released_at, pending.hold_threshold))
        dispatch_action(std::move(*call));
      return;
    case CoordinatorStage::Kind::Processing: {
      if (!remembered_press_ || remembered_press_->binding_id != pending.binding_id) return;
      const auto held = since(pending.released_at, remembered_press_->pressed_at);
      // With a 300 ms threshold, a 500 ms hold that ended while busy leaves nothing to record and
      // is forgotten, while a 100 ms tap stays remembered and will start locked.
      if (held >= pending.hold_threshold) {
        LOG_DEBUG(kTarget, "Forgetting remembered press for '{}': released after a {} hold while busy",
                  pending.binding_id, debug_duration(held));
        remembered_press_.reset();
      } else {
        LOG_DEBUG(kTarget, "Tap ({}) for '{}' while busy: will start locked on when the pipeline drains",
                  debug_duration(held), pending.binding_id);
        remembered_press_->locked = true;
      }
      return;
    }
  }
}

// Must be called in the Recording stage, as the hold is measured from its start. A tap locks the
// recording and returns nothing; a hold of exactly the threshold or longer moves to Processing and
// returns the Stop for the caller to dispatch.
std::optional<ActionCall> CoordinatorMachine::decide_tap_or_hold(std::string binding_id, std::string hotkey,
                                                                 CoordinatorInstant released_at,
                                                                 std::chrono::nanoseconds hold_threshold) {
  const auto held = since(released_at, stage_.started_at);
  if (held < hold_threshold) {
    LOG_DEBUG(kTarget, "Tap ({}) for '{}': recording locked on until the next press", debug_duration(held),
              binding_id);
    stage_.locked = true;
    return std::nullopt;
  }
  stage_ = CoordinatorStage{CoordinatorStage::Kind::Processing};
  return ActionCall{ActionCall::Kind::Stop, std::move(binding_id), std::move(hotkey)};
}

void CoordinatorMachine::dispatch_action(ActionCall call) {
  std::shared_ptr<ShortcutAction> action = hooks_.action_for ? hooks_.action_for(call.binding_id) : nullptr;
  if (call.kind == ActionCall::Kind::Stop) {
    if (action) {
      action->stop(app_, call.binding_id, call.hotkey);
    } else {
      LOG_WARN(kTarget, "No action in ACTION_MAP for '{}'", call.binding_id);
    }
    return;
  }
  if (action) {
    action->start(app_, call.binding_id, call.hotkey);
    // Whether the start worked is read from the recorder hook. Without that hook the start counts
    // as failed.
    if (hooks_.is_recording && hooks_.is_recording()) return;
    LOG_DEBUG(kTarget, "Start for '{}' did not begin recording; staying idle", call.binding_id);
  } else {
    LOG_WARN(kTarget, "No action in ACTION_MAP for '{}'", call.binding_id);
  }
  // The binding is compared so that only the recording belonging to this start is undone.
  if (stage_.kind == CoordinatorStage::Kind::Recording && stage_.binding_id == call.binding_id)
    stage_ = CoordinatorStage{};
}

}  // namespace parlen

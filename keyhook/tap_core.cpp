/*
 * Turns raw events into KeyEvents and decides which to consume. on_raw_event() first corrects the
 * tracked sides from the event's flags, then derives the modifiers to report, asks the blocking
 * set and sends the result. Modifier changes and Caps Lock take their own path, which updates the
 * tracked state itself. modifiers_ is shared by all of this, so the methods ending in _locked
 * expect state_mutex_ to be held.
 */
#include "keyhook/tap_core.h"

namespace parlen::keyhook {
namespace {

struct FamilyFlag {
  uint64_t flag;
  Modifiers left;
  Modifiers right;
};
constexpr FamilyFlag kFamilyFlags[] = {
    {kFlagControl, CTRL_LEFT, CTRL_RIGHT},
    {kFlagShift, SHIFT_LEFT, SHIFT_RIGHT},
    {kFlagCommand, CMD_LEFT, CMD_RIGHT},
    {kFlagAlternate, OPT_LEFT, OPT_RIGHT},
};

}  // namespace

TapCore::TapCore(std::shared_ptr<EventChannel<KeyEvent>> events, std::shared_ptr<BlockingSet> blocking)
    : events_(std::move(events)), blocking_(std::move(blocking)) {}

Modifiers TapCore::tracked_modifiers() const {
  std::lock_guard lock(state_mutex_);
  return modifiers_;
}

// Takes no lock on state_mutex_: on_raw_event() calls it with that mutex held, and locking again
// would deadlock.
bool TapCore::should_swallow(std::optional<Key> key, Modifiers held) {
  return blocking_ && blocking_->blocks(key, held);
}

void TapCore::on_source_ended() {
  events_->close_sender();
}

// Repairs state after missed events. With only kFlagShift set, a tracked SHIFT_RIGHT stays, an
// untracked Shift becomes SHIFT_LEFT, and both sides of the other three families are cleared.
void TapCore::resync_locked(uint64_t flags) {
  for (const FamilyFlag& family : kFamilyFlags) {
    Modifiers both = family.left | family.right;
    if (!(flags & family.flag)) {
      modifiers_ = modifiers_.without(both);
    } else if (!modifiers_.intersects(both)) {
      // The flags do not tell the side; left is taken.
      modifiers_ |= family.left;
    }
  }
}

// Fn is reported from the flags alone; its tracked bit serves only to tell press from release when
// the source gives no direction.
Modifiers TapCore::reported_locked(uint64_t flags) const {
  Modifiers reported = modifiers_.without(FN);
  if (flags & kFlagSecondaryFn) reported |= FN;
  return reported;
}

void TapCore::send_locked(KeyEvent event) {
  // A receiver that is gone is not the tap's concern; it keeps running until stopped.
  events_->send(std::move(event));
}

bool TapCore::on_raw_event(const RawEvent& event) {
  std::lock_guard lock(state_mutex_);
  if (event.type == RawEventType::TapDisabled) {
    resync_locked(event.flags);
    return false;
  }
  // A modifier change must skip this. Its flags may already include the new key, so a right
  // Control press would first be recorded as left, and a left one without a direction would then
  // toggle to a release.
  if (event.type != RawEventType::FlagsChanged) resync_locked(event.flags);
  Modifiers reported = reported_locked(event.flags);

  switch (event.type) {
    case RawEventType::LeftMouseDown:
    case RawEventType::LeftMouseUp:
    case RawEventType::RightMouseDown:
    case RawEventType::RightMouseUp: {
      // A plain click is no hotkey; reporting every one would flood the consumers.
      if (reported.empty()) return false;
      bool left = event.type == RawEventType::LeftMouseDown || event.type == RawEventType::LeftMouseUp;
      bool down = event.type == RawEventType::LeftMouseDown || event.type == RawEventType::RightMouseDown;
      send_locked({std::nullopt, reported, down, left ? Key::MouseLeft : Key::MouseRight});
      return false;
    }
    case RawEventType::OtherMouseDown:
    case RawEventType::OtherMouseUp: {
      static constexpr Key kButtons[] = {Key::MouseMiddle, Key::MouseX1, Key::MouseX2};
      // Keeps the index within kButtons: button 3 gives index 1, MouseX1. Unlike left and right
      // clicks, these are sent even with no modifier held.
      if (event.button < 2 || event.button > 4) return false;
      send_locked(
          {std::nullopt, reported, event.type == RawEventType::OtherMouseDown, kButtons[event.button - 2]});
      return false;
    }
    case RawEventType::KeyDown:
    case RawEventType::KeyUp: {
      if (!event.key) return false;
      bool swallow = should_swallow(event.key, reported);
      send_locked({std::nullopt, reported, event.type == RawEventType::KeyDown, event.key});
      return swallow;
    }
    case RawEventType::FlagsChanged:
      return handle_flags_changed_locked(event);
    case RawEventType::TapDisabled:
      break;
  }
  return false;
}

bool TapCore::handle_flags_changed_locked(const RawEvent& event) {
  if (event.modifier) {
    Modifiers bit = *event.modifier;
    // Without a direction from the source, an untracked bit means press and a tracked one means
    // release.
    bool press = event.modifier_down.value_or(!modifiers_.contains(bit));
    modifiers_ = press ? (modifiers_ | bit) : modifiers_.without(bit);
    Modifiers reported = reported_locked(event.flags);
    // Only a press can be consumed; the state is updated first, so the lookup sees this modifier
    // as held.
    bool swallow = press && should_swallow(std::nullopt, reported);
    send_locked({bit, reported, press, std::nullopt});
    return swallow;
  }
  if (event.key == Key::CapsLock) {
    Modifiers reported = reported_locked(event.flags);
    // The "down" sent for Caps Lock is the lock's state, not the key's: flags 0x10000 send true, 0
    // sends false.
    bool on = (event.flags & kFlagAlphaShift) != 0;
    bool swallow = should_swallow(Key::CapsLock, reported);
    send_locked({std::nullopt, reported, on, Key::CapsLock});
    return swallow;
  }
  return false;
}

}  // namespace parlen::keyhook

#pragma once
// The raw events a platform's event source feeds the tap with, in the vocabulary of the
// macOS event tap: event types, session flag masks, and the side bit of a modifier key.
// A source that knows the direction of a modifier change says so; otherwise the tap
// toggles the side bit as macOS flags-changed events require.

#include <cstdint>
#include <optional>

#include "keyhook/key.h"
#include "keyhook/modifiers.h"

namespace parlen::keyhook {

enum class RawEventType : uint8_t {
  LeftMouseDown,
  LeftMouseUp,
  RightMouseDown,
  RightMouseUp,
  OtherMouseDown,
  OtherMouseUp,
  KeyDown,
  KeyUp,
  FlagsChanged,
  // The system stopped and restarted delivery; `flags` then carries the session's flags.
  TapDisabled,
};

// Event flag masks: the modifier families the system says are held (no sides), and Caps Lock.
inline constexpr uint64_t kFlagAlphaShift = 0x10000;
inline constexpr uint64_t kFlagShift = 0x20000;
inline constexpr uint64_t kFlagControl = 0x40000;
inline constexpr uint64_t kFlagAlternate = 0x80000;
inline constexpr uint64_t kFlagCommand = 0x100000;
inline constexpr uint64_t kFlagSecondaryFn = 0x800000;

struct RawEvent {
  RawEventType type = RawEventType::KeyDown;
  uint64_t flags = 0;
  // KeyDown / KeyUp: the key, none for a code without one. FlagsChanged: CapsLock, or none
  // for a modifier key (see `modifier`) or a code the tap ignores.
  std::optional<Key> key;
  // FlagsChanged of a modifier key: its side bit, or FN.
  std::optional<Modifiers> modifier;
  // FlagsChanged of a modifier key: the direction, when the source knows it.
  std::optional<bool> modifier_down;
  // OtherMouseDown / OtherMouseUp: 2 the middle button, 3 and 4 the side buttons.
  int64_t button = 0;
};

// The side bit toggled by a macOS modifier key code (54-56, 58-63), none for other codes.
std::optional<Modifiers> modifier_for_keycode(uint16_t keycode);

}  // namespace parlen::keyhook

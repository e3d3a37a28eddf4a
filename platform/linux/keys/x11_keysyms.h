#pragma once
// The X keysyms of the hook's keys and modifier sides, both ways. Keys are looked up by
// the keysym of their key's first level (what the key shows without modifiers), so the
// layout decides which physical key is "a".

#include <cstdint>
#include <optional>

#include "keyhook/key.h"
#include "keyhook/modifiers.h"

namespace parlen::platform::linux_x11 {

using KeySym = unsigned long;

std::optional<keyhook::Key> key_for_keysym(KeySym keysym);
// The keysym to grab or type for a key; none for keys that no X keyboard sends (mouse
// buttons, Dictation).
std::optional<KeySym> keysym_for_key(keyhook::Key key);

// The side bit of a modifier key: Control, Shift, Alt (Option), Super (Command); AltGr
// counts as right Option.
std::optional<keyhook::Modifiers> modifier_for_keysym(KeySym keysym);
// The keysyms of one side bit, for grabbing a modifier key.
std::optional<KeySym> keysym_for_modifier(keyhook::Modifiers side);

}  // namespace parlen::platform::linux_x11

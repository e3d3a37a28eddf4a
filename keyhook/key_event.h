#pragma once
// One key, modifier or mouse-button event as the tap reports it.

#include <optional>

#include "keyhook/key.h"
#include "keyhook/modifiers.h"

namespace parlen::keyhook {

struct KeyEvent {
  // For a modifier press or release: the single side bit (or FN) that changed.
  std::optional<Modifiers> changed_modifier;
  // The modifiers held when the event happened (after the change for a modifier event).
  Modifiers modifiers;
  bool is_key_down = false;
  // The key or mouse button; none exactly for modifier changes.
  std::optional<Key> key;
  bool operator==(const KeyEvent&) const = default;
};

}  // namespace parlen::keyhook

#pragma once
// The keysym each named key is typed with, for both simulators: xkbcommon's keysyms are the
// X protocol's, so the XTest and the Wayland keyboard look up the same values.

#include <cstdint>

#include "platform/input/input_simulator.h"

namespace parlen::platform::input {

// The left-hand key of a modifier; 0 (no symbol) for a value outside the enum.
uint32_t named_key_keysym(NamedKey key);

}  // namespace parlen::platform::input

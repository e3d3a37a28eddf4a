#pragma once
// Key chords in a Wayland session through the compositor's virtual-keyboard protocol, on a
// connection of our own. The keyboard carries the seat's own keymap (the reference US
// layout when the seat has no keyboard), so every key arrives with the key code the
// focused application knows for it: toolkits that match shortcuts by key code (GTK 3 does)
// ignore a chord from a keyboard whose keymap differs, as a typing tool's does.

#include <memory>

#include "platform/input/input_simulator.h"

namespace parlen::platform::input {

// Keys only: text() refuses (text goes through a typing tool). Fails when the compositor
// cannot be reached or offers no virtual keyboard.
Result<std::unique_ptr<InputSimulator>> create_wayland_key_simulator();
// Keys and text through KWin's own fake-input protocol, which KWin offers to the programs whose
// desktop entry declares it (X-KDE-Wayland-Interfaces). Fails when KWin does not offer it.
Result<std::unique_ptr<InputSimulator>> create_kwin_fake_input_simulator();
// The seat's layout (the reference US layout when the seat has no keyboard).
std::shared_ptr<KeyboardLayout> create_wayland_layout();

}  // namespace parlen::platform::input

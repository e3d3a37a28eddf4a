#pragma once
// Key synthesis with XTest on a connection of its own, and the layout from XKB.
// Characters without a key in the layout are typed through a spare key code, remapped to
// the character's keysym for the moment it is typed.

#include <string>

#include "platform/input/input_simulator.h"

namespace parlen::platform::input {

// Fails when the display cannot be opened or has no XTest.
Result<std::unique_ptr<InputSimulator>> create_xtest_simulator(std::string display_name = {});
std::shared_ptr<KeyboardLayout> create_xkb_layout(std::string display_name = {});
InputBackend xtest_input_backend();
// WM_CLASS of the window with the keyboard focus (or of the nearest window above it that has
// one); nothing when the display cannot be opened or no such window is found.
std::optional<WindowClass> focused_window_class(std::string display_name = {});

// Whether this session can be driven at all (the stand-in for the accessibility
// permission): the display opens and offers XTest.
bool xtest_available(std::string display_name = {});

}  // namespace parlen::platform::input

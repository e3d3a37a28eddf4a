#pragma once
// Synthesised key events into the focused application: named keys or raw key codes of
// this desktop, pressed, released or clicked, and whole texts typed as characters.
// Not thread-safe: callers serialise through the application's simulator lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace parlen::platform::input {

// Command is the Super key on Linux.
enum class NamedKey { Control, Shift, Alt, Meta, Return, Insert };
using KeyCode = uint16_t;  // a raw key code of this desktop
using SimKey = std::variant<NamedKey, KeyCode>;
enum class Direction { Press, Release, Click };

class InputSimulator {
 public:
  virtual ~InputSimulator() = default;
  virtual Status key(SimKey key, Direction direction) = 0;
  // Types the text as Unicode characters; an empty text types nothing.
  virtual Status text(std::string_view utf8) = 0;
};

// The active keyboard layout: the key code that yields `character` at the first level,
// the lowest one when several do; an error text gives the reason when none does.
class KeyboardLayout {
 public:
  virtual ~KeyboardLayout() = default;
  virtual Result<KeyCode> keycode_for(char32_t character) = 0;
};

// The names a window carries for window managers (X11's WM_CLASS): its instance and its class.
struct WindowClass {
  std::string instance;
  std::string class_name;
};

// What the platform offers to drive the keyboard; the application registers one at start-up.
struct InputBackend {
  // Creates a simulator, or says why the desktop cannot be driven.
  std::function<Result<std::unique_ptr<InputSimulator>>()> create_simulator;
  std::shared_ptr<KeyboardLayout> layout;
  // The key code of "v" on the reference (US) layout, used when the layout cannot tell.
  KeyCode fallback_v_keycode = 0;
  // The class of the window that has the keyboard focus, where the desktop tells it (X11);
  // null, or nothing from it, where it does not (Wayland gives clients no such view).
  std::function<std::optional<WindowClass>()> focused_window_class;
};

}  // namespace parlen::platform::input

#pragma once
// The closed set of keys a hotkey can name, mouse buttons included, with their display
// names and the macOS virtual key codes that reach the library (the tap's raw events are
// described in those codes on every platform).

#include <cstdint>
#include <optional>
#include <string_view>

namespace parlen::keyhook {

// clang-format off
enum class Key : uint8_t {
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  PlayPause, Stop, PrevTrack, NextTrack,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  Space, Return, Tab, Escape, Delete, ForwardDelete, Insert, Pause, Home, End, PageUp, PageDown,
  LeftArrow, RightArrow, UpArrow, DownArrow,
  Minus, Equal, LeftBracket, RightBracket, Backslash, Semicolon, Quote, Comma, Period, Slash,
  Grave, Section, JisYen, JisUnderscore, JisEisu, JisKana,
  Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
  KeypadDecimal, KeypadMultiply, KeypadPlus, KeypadClear, KeypadDivide, KeypadEnter,
  KeypadMinus, KeypadEquals, KeypadComma,
  CapsLock, ScrollLock, NumLock, PrintScreen, ContextMenu, Dictation,
  MouseLeft, MouseRight, MouseMiddle, MouseX1, MouseX2,
};
// clang-format on
inline constexpr size_t kKeyCount = static_cast<size_t>(Key::MouseX2) + 1;

// "A", "0", "Left", "-", "Space", "F13", "MouseX1", ...
std::string_view display_name(Key key);
// The identifier as written in code ("LeftArrow", "Num0"); the parser never reads it.
std::string_view identifier(Key key);

// The key of a macOS virtual key code; none for unlisted codes and for the modifier codes.
std::optional<Key> keycode_to_key(uint16_t keycode);
// The macOS virtual key code of a key, none for keys no keyboard event carries.
std::optional<uint16_t> key_to_keycode(Key key);

// Whether the key is one of the five mouse buttons.
bool is_mouse_key(Key key);

}  // namespace parlen::keyhook

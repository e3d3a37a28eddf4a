/*
 * Translates between keys, their names and macOS virtual key codes using two constant tables.
 * Names are found by direct indexing with the numeric value of the Key, so that table depends on
 * the order of the enum. Codes are found by a linear search that works in either direction over
 * the same entries, so the two conversions cannot disagree. Nothing here changes at run time, so
 * the functions need no locking.
 */
#include "keyhook/key.h"

#include <algorithm>
#include <array>

namespace parlen::keyhook {
namespace {

// The names of one key. Entries of kKeyNames must stand in the order of the Key enum, since
// nothing in an entry says which key it belongs to. A key inserted in the enum needs its entry at
// the same position, or every key after it gets a neighbour's name. The array size catches surplus
// entries at compile time, but a short list would only leave empty names at the end.
struct KeyNames {
  std::string_view identifier;
  std::string_view display;  // empty: the identifier
};

// clang-format off
constexpr std::array<KeyNames, kKeyCount> kKeyNames{{
  {"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}, {"E", ""}, {"F", ""}, {"G", ""}, {"H", ""}, {"I", ""},
  {"J", ""}, {"K", ""}, {"L", ""}, {"M", ""}, {"N", ""}, {"O", ""}, {"P", ""}, {"Q", ""}, {"R", ""},
  {"S", ""}, {"T", ""}, {"U", ""}, {"V", ""}, {"W", ""}, {"X", ""}, {"Y", ""}, {"Z", ""},
  {"Num0", "0"}, {"Num1", "1"}, {"Num2", "2"}, {"Num3", "3"}, {"Num4", "4"},
  {"Num5", "5"}, {"Num6", "6"}, {"Num7", "7"}, {"Num8", "8"}, {"Num9", "9"},
  {"PlayPause", ""}, {"Stop", ""}, {"PrevTrack", ""}, {"NextTrack", ""},
  {"F1", ""}, {"F2", ""}, {"F3", ""}, {"F4", ""}, {"F5", ""}, {"F6", ""}, {"F7", ""}, {"F8", ""},
  {"F9", ""}, {"F10", ""}, {"F11", ""}, {"F12", ""}, {"F13", ""}, {"F14", ""}, {"F15", ""},
  {"F16", ""}, {"F17", ""}, {"F18", ""}, {"F19", ""}, {"F20", ""}, {"F21", ""}, {"F22", ""},
  {"F23", ""}, {"F24", ""},
  {"Space", ""}, {"Return", ""}, {"Tab", ""}, {"Escape", ""}, {"Delete", ""}, {"ForwardDelete", ""},
  {"Insert", ""}, {"Pause", ""}, {"Home", ""}, {"End", ""}, {"PageUp", ""}, {"PageDown", ""},
  {"LeftArrow", "Left"}, {"RightArrow", "Right"}, {"UpArrow", "Up"}, {"DownArrow", "Down"},
  {"Minus", "-"}, {"Equal", "="}, {"LeftBracket", "["}, {"RightBracket", "]"}, {"Backslash", "\\"},
  {"Semicolon", ";"}, {"Quote", "'"}, {"Comma", ","}, {"Period", "."}, {"Slash", "/"},
  {"Grave", "`"}, {"Section", "§"}, {"JisYen", "¥"}, {"JisUnderscore", ""}, {"JisEisu", "Eisu"},
  {"JisKana", "Kana"},
  {"Keypad0", ""}, {"Keypad1", ""}, {"Keypad2", ""}, {"Keypad3", ""}, {"Keypad4", ""},
  {"Keypad5", ""}, {"Keypad6", ""}, {"Keypad7", ""}, {"Keypad8", ""}, {"Keypad9", ""},
  {"KeypadDecimal", ""}, {"KeypadMultiply", ""}, {"KeypadPlus", ""}, {"KeypadClear", ""},
  {"KeypadDivide", ""}, {"KeypadEnter", ""}, {"KeypadMinus", ""}, {"KeypadEquals", ""},
  {"KeypadComma", ""},
  {"CapsLock", ""}, {"ScrollLock", ""}, {"NumLock", ""}, {"PrintScreen", ""}, {"ContextMenu", ""},
  {"Dictation", ""},
  {"MouseLeft", ""}, {"MouseRight", ""}, {"MouseMiddle", ""}, {"MouseX1", ""}, {"MouseX2", ""},
}};

// Pairs one key code with one key. Order does not matter here, because both lookups scan for a
// match, but each code and each key should appear once: the scans stop at the first hit, so a
// duplicate would break the round trip. The codes do not follow the keys' order, as Num6 is 22 and
// Num5 is 23, so they cannot be computed from the enum.
struct KeyCode {
  uint16_t code;
  Key key;
};

// The macOS virtual key codes of keyboard events. Codes 54-56 and 58-63 are modifiers and
// handled as such by the tap.
constexpr KeyCode kKeyCodes[] = {
  {0, Key::A}, {1, Key::S}, {2, Key::D}, {3, Key::F}, {4, Key::H}, {5, Key::G}, {6, Key::Z},
  {7, Key::X}, {8, Key::C}, {9, Key::V}, {10, Key::Section}, {11, Key::B}, {12, Key::Q},
  {13, Key::W}, {14, Key::E}, {15, Key::R}, {16, Key::Y}, {17, Key::T}, {18, Key::Num1},
  {19, Key::Num2}, {20, Key::Num3}, {21, Key::Num4}, {22, Key::Num6}, {23, Key::Num5},
  {24, Key::Equal}, {25, Key::Num9}, {26, Key::Num7}, {27, Key::Minus}, {28, Key::Num8},
  {29, Key::Num0}, {30, Key::RightBracket}, {31, Key::O}, {32, Key::U}, {33, Key::LeftBracket},
  {34, Key::I}, {35, Key::P}, {36, Key::Return}, {37, Key::L}, {38, Key::J}, {39, Key::Quote},
  {40, Key::K}, {41, Key::Semicolon}, {42, Key::Backslash}, {43, Key::Comma}, {44, Key::Slash},
  {45, Key::N}, {46, Key::M}, {47, Key::Period}, {48, Key::Tab}, {49, Key::Space}, {50, Key::Grave},
  {51, Key::Delete}, {53, Key::Escape}, {57, Key::CapsLock}, {64, Key::F17},
  {65, Key::KeypadDecimal}, {67, Key::KeypadMultiply}, {69, Key::KeypadPlus},
  {71, Key::KeypadClear}, {75, Key::KeypadDivide}, {76, Key::KeypadEnter}, {78, Key::KeypadMinus},
  {79, Key::F18}, {80, Key::F19}, {81, Key::KeypadEquals}, {82, Key::Keypad0}, {83, Key::Keypad1},
  {84, Key::Keypad2}, {85, Key::Keypad3}, {86, Key::Keypad4}, {87, Key::Keypad5},
  {88, Key::Keypad6}, {89, Key::Keypad7}, {90, Key::F20}, {91, Key::Keypad8}, {92, Key::Keypad9},
  {93, Key::JisYen}, {94, Key::JisUnderscore}, {95, Key::KeypadComma}, {96, Key::F5}, {97, Key::F6},
  {98, Key::F7}, {99, Key::F3}, {100, Key::F8}, {101, Key::F9}, {102, Key::JisEisu}, {103, Key::F11},
  {104, Key::JisKana}, {105, Key::F13}, {106, Key::F16}, {107, Key::F14}, {109, Key::F10},
  {110, Key::ContextMenu}, {111, Key::F12}, {113, Key::F15}, {114, Key::Insert}, {115, Key::Home},
  {116, Key::PageUp}, {117, Key::ForwardDelete}, {118, Key::F4}, {119, Key::End}, {120, Key::F2},
  {121, Key::PageDown}, {122, Key::F1}, {123, Key::LeftArrow}, {124, Key::RightArrow},
  {125, Key::DownArrow}, {126, Key::UpArrow}, {176, Key::Dictation},
};
// clang-format on

}  // namespace

std::string_view display_name(Key key) {
  // Num0 has the value 26, after the 26 letters, and entry 26 holds "Num0" and "0", so the result
  // is "0". F13 has an empty display name and falls back to "F13". The view points at a string
  // literal, so it stays valid for the whole run.
  const KeyNames& names = kKeyNames[static_cast<size_t>(key)];
  return names.display.empty() ? names.identifier : names.display;
}

std::string_view identifier(Key key) {
  // Never empty for a listed key, which is what lets display_name fall back to it.
  return kKeyNames[static_cast<size_t>(key)].identifier;
}

std::optional<Key> keycode_to_key(uint16_t keycode) {
  auto it = std::find_if(std::begin(kKeyCodes), std::end(kKeyCodes),
                         [&](const KeyCode& entry) { return entry.code == keycode; });
  // Modifier codes such as 56 end up here too, while Caps Lock (57) is in the table and comes back
  // as an ordinary key.
  if (it == std::end(kKeyCodes)) return std::nullopt;
  return it->key;
}

// The reverse search, for callers that start from a key. None is a distinct result because 0 is a
// real code, that of A; a caller must test the optional itself and not compare the code with zero.
// Mouse buttons, the media keys and F21 to F24 are among the keys without a code.
std::optional<uint16_t> key_to_keycode(Key key) {
  auto it = std::find_if(std::begin(kKeyCodes), std::end(kKeyCodes),
                         [&](const KeyCode& entry) { return entry.key == key; });
  if (it == std::end(kKeyCodes)) return std::nullopt;
  return it->code;
}

bool is_mouse_key(Key key) {
  // Relies on the mouse buttons being the last entries of Key. A key added after them would count
  // as a mouse button, and kKeyCount, which is computed from MouseX2, would not include it.
  return key >= Key::MouseLeft;
}

}  // namespace parlen::keyhook

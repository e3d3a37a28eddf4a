/*
 * Translates X keysyms to the hook's keys and modifier sides and back, by scanning two fixed
 * tables from the front. Each pair of lookups shares one table, so one entry serves both
 * directions. Several keysyms may name the same key or side, which makes table order part of the
 * behaviour: the reverse lookups return the first match. A value without an entry gives nullopt.
 */
#include "platform/linux/keys/x11_keysyms.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <vector>

namespace parlen::platform::linux_x11 {
namespace {

using keyhook::Key;

struct KeysymKey {
  KeySym keysym;
  Key key;
};

// Letters, digits, function keys and keypad digits rest on consecutive runs, both in the X keysyms
// and in the Key enumerators: i = 2 in the first loop pairs XK_c with the enumerator two after
// Key::A. Reordering those enumerators would silently shift the mapping.
std::vector<KeysymKey> build_table() {
  std::vector<KeysymKey> table;
  for (int i = 0; i < 26; ++i) table.push_back({XK_a + KeySym(i), static_cast<Key>(int(Key::A) + i)});
  for (int i = 0; i < 10; ++i) table.push_back({XK_0 + KeySym(i), static_cast<Key>(int(Key::Num0) + i)});
  for (int i = 0; i < 24; ++i) table.push_back({XK_F1 + KeySym(i), static_cast<Key>(int(Key::F1) + i)});
  // Goes in ahead of the named entries, so keysym_for_key(Key::Keypad0) finds XK_KP_0 and not
  // XK_KP_Insert, which maps to the same key.
  for (int i = 0; i < 10; ++i)
    table.push_back({XK_KP_0 + KeySym(i), static_cast<Key>(int(Key::Keypad0) + i)});
  // The first entry for a key is the one typed and grabbed; later ones are only recognised.
  const KeysymKey named[] = {
      {XF86XK_AudioPlay, Key::PlayPause},
      {XF86XK_AudioStop, Key::Stop},
      {XF86XK_AudioPrev, Key::PrevTrack},
      {XF86XK_AudioNext, Key::NextTrack},
      {XK_space, Key::Space},
      {XK_Return, Key::Return},
      {XK_Tab, Key::Tab},
      {XK_ISO_Left_Tab, Key::Tab},
      {XK_Escape, Key::Escape},
      {XK_BackSpace, Key::Delete},
      {XK_Delete, Key::ForwardDelete},
      {XK_Insert, Key::Insert},
      {XK_Pause, Key::Pause},
      {XK_Break, Key::Pause},
      {XK_Home, Key::Home},
      {XK_End, Key::End},
      {XK_Prior, Key::PageUp},
      {XK_Next, Key::PageDown},
      {XK_Left, Key::LeftArrow},
      {XK_Right, Key::RightArrow},
      {XK_Up, Key::UpArrow},
      {XK_Down, Key::DownArrow},
      {XK_minus, Key::Minus},
      {XK_equal, Key::Equal},
      {XK_bracketleft, Key::LeftBracket},
      {XK_bracketright, Key::RightBracket},
      {XK_backslash, Key::Backslash},
      {XK_semicolon, Key::Semicolon},
      {XK_apostrophe, Key::Quote},
      {XK_comma, Key::Comma},
      {XK_period, Key::Period},
      {XK_slash, Key::Slash},
      {XK_grave, Key::Grave},
      {XK_section, Key::Section},
      {XK_yen, Key::JisYen},
      {XK_underscore, Key::JisUnderscore},
      {XK_Eisu_toggle, Key::JisEisu},
      {XK_Hiragana_Katakana, Key::JisKana},
      {XK_Kana_Lock, Key::JisKana},
      // Keypad keys without NumLock show their navigation meaning at the first level.
      {XK_KP_Insert, Key::Keypad0},
      {XK_KP_End, Key::Keypad1},
      {XK_KP_Down, Key::Keypad2},
      {XK_KP_Next, Key::Keypad3},
      {XK_KP_Left, Key::Keypad4},
      {XK_KP_Begin, Key::Keypad5},
      {XK_KP_Right, Key::Keypad6},
      {XK_KP_Home, Key::Keypad7},
      {XK_KP_Up, Key::Keypad8},
      {XK_KP_Prior, Key::Keypad9},
      {XK_KP_Decimal, Key::KeypadDecimal},
      {XK_KP_Delete, Key::KeypadDecimal},
      {XK_KP_Multiply, Key::KeypadMultiply},
      {XK_KP_Add, Key::KeypadPlus},
      {XK_Clear, Key::KeypadClear},
      {XK_KP_Divide, Key::KeypadDivide},
      {XK_KP_Enter, Key::KeypadEnter},
      {XK_KP_Subtract, Key::KeypadMinus},
      {XK_KP_Equal, Key::KeypadEquals},
      {XK_KP_Separator, Key::KeypadComma},
      {XK_Caps_Lock, Key::CapsLock},
      {XK_Scroll_Lock, Key::ScrollLock},
      {XK_Num_Lock, Key::NumLock},
      {XK_Print, Key::PrintScreen},
      {XK_Sys_Req, Key::PrintScreen},
      {XK_Menu, Key::ContextMenu},
  };
  table.insert(table.end(), std::begin(named), std::end(named));
  return table;
}

// Built on the first call and kept for the rest of the program; C++ makes that initialisation
// happen once even when threads race to it.
const std::vector<KeysymKey>& table() {
  static const std::vector<KeysymKey> entries = build_table();
  return entries;
}

// Separate from the key table, so a modifier such as XK_Shift_L yields nullopt from key_for_keysym
// and a side from modifier_for_keysym.
struct KeysymModifier {
  KeySym keysym;
  keyhook::Modifiers side;
};
// The first entry of a side is the one grabbed.
constexpr KeysymModifier kModifierKeysyms[] = {
    {XK_Control_L, keyhook::CTRL_LEFT},
    {XK_Control_R, keyhook::CTRL_RIGHT},
    {XK_Shift_L, keyhook::SHIFT_LEFT},
    {XK_Shift_R, keyhook::SHIFT_RIGHT},
    {XK_Alt_L, keyhook::OPT_LEFT},
    {XK_Alt_R, keyhook::OPT_RIGHT},
    {XK_ISO_Level3_Shift, keyhook::OPT_RIGHT},
    {XK_Super_L, keyhook::CMD_LEFT},
    {XK_Super_R, keyhook::CMD_RIGHT},
    {XK_Meta_L, keyhook::CMD_LEFT},
    {XK_Meta_R, keyhook::CMD_RIGHT},
};

}  // namespace

// Compares exactly, so the caller has to pass the first-level keysym: XK_a is found, the shifted
// XK_A is not.
std::optional<keyhook::Key> key_for_keysym(KeySym keysym) {
  for (const KeysymKey& entry : table())
    if (entry.keysym == keysym) return entry.key;
  return std::nullopt;
}

// Key::Tab gives XK_Tab, since XK_ISO_Left_Tab stands later in the table.
std::optional<KeySym> keysym_for_key(keyhook::Key key) {
  for (const KeysymKey& entry : table())
    if (entry.key == key) return entry.keysym;
  return std::nullopt;
}

std::optional<keyhook::Modifiers> modifier_for_keysym(KeySym keysym) {
  for (const KeysymModifier& entry : kModifierKeysyms)
    if (entry.keysym == keysym) return entry.side;
  return std::nullopt;
}

// Takes a single side. Two sides combined in one value equal no entry and give nullopt. CMD_LEFT
// gives XK_Super_L, which precedes XK_Meta_L.
std::optional<KeySym> keysym_for_modifier(keyhook::Modifiers side) {
  for (const KeysymModifier& entry : kModifierKeysyms)
    if (entry.side == side) return entry.keysym;
  return std::nullopt;
}

}  // namespace parlen::platform::linux_x11

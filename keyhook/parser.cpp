// The binding-text grammar: pieces joined by "+", each a modifier word or one key name,
// matched whole after Unicode lower-casing.

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

#include "keyhook/hotkey.h"

namespace parlen::keyhook {
namespace {

// One row of the modifier vocabulary: each of its words yields the same bits. The views point at
// string literals, which live as long as the program; a word assembled at run time would leave a
// dangling view here.
struct ModifierWords {
  Modifiers bits;
  std::vector<std::string_view> words;
};

// Built on the first call and shared afterwards. Words are compared whole and after lower-casing,
// so an entry with a capital letter could not match, and neither could one containing "+", since
// parse_hotkey() splits there first.
const std::vector<ModifierWords>& modifier_table() {
  static const std::vector<ModifierWords> table = {
      {FN, {"fn", "function"}},
      {CMD, {"cmd", "command", "meta", "super", "win", "windows"}},
      {CMD_LEFT,
       {"lcmd", "cmdleft", "cmd_left", "lcommand", "commandleft", "command_left", "metaleft", "meta_left",
        "superleft", "super_left", "winleft", "win_left", "windowsleft", "windows_left"}},
      {CMD_RIGHT,
       {"rcmd", "cmdright", "cmd_right", "rcommand", "commandright", "command_right", "metaright",
        "meta_right", "superright", "super_right", "winright", "win_right", "windowsright", "windows_right"}},
      {CTRL, {"ctrl", "control"}},
      {CTRL_LEFT, {"lctrl", "ctrlleft", "ctrl_left", "lcontrol", "controlleft", "control_left"}},
      {CTRL_RIGHT, {"rctrl", "ctrlright", "ctrl_right", "rcontrol", "controlright", "control_right"}},
      {OPT, {"opt", "alt", "option"}},
      {OPT_LEFT,
       {"lopt", "lalt", "optleft", "opt_left", "altleft", "alt_left", "loption", "optionleft",
        "option_left"}},
      {OPT_RIGHT,
       {"ropt", "ralt", "altgr", "optright", "opt_right", "altright", "alt_right", "roption", "optionright",
        "option_right"}},
      {SHIFT, {"shift"}},
      {SHIFT_LEFT, {"lshift", "shiftleft", "shift_left"}},
      {SHIFT_RIGHT, {"rshift", "shiftright", "shift_right"}},
  };
  return table;
}

// Owns its words as std::string, unlike ModifierWords, because build_key_table() assembles some of
// them at run time, such as "num3".
struct KeyWords {
  Key key;
  std::vector<std::string> words;
};

// Generates the regular runs of keys by arithmetic and appends the named ones. The arithmetic
// relies on Key declaring A to Z, Num0 to Num9, F1 to F24 and Keypad0 to Keypad9 as unbroken
// ascending runs; a value inserted inside a run would bind words to the wrong keys.
std::vector<KeyWords> build_key_table() {
  std::vector<KeyWords> table;
  // For example, i = 2 pairs the word "c" with the value two after Key::A.
  for (int i = 0; i < 26; ++i)
    table.push_back({static_cast<Key>(static_cast<int>(Key::A) + i), {std::string(1, char('a' + i))}});
  // A bare digit means the main row: "3" and "num3" both give Num3, while Keypad3 needs "keypad3".
  for (int i = 0; i < 10; ++i)
    table.push_back(
        {static_cast<Key>(static_cast<int>(Key::Num0) + i), {std::to_string(i), "num" + std::to_string(i)}});
  // The names count from 1 and the offset from 0, so i = 0 gives "f1" and i = 23 gives "f24".
  for (int i = 0; i < 24; ++i)
    table.push_back({static_cast<Key>(static_cast<int>(Key::F1) + i), {"f" + std::to_string(i + 1)}});
  for (int i = 0; i < 10; ++i)
    table.push_back({static_cast<Key>(static_cast<int>(Key::Keypad0) + i), {"keypad" + std::to_string(i)}});
  // The plus key of the keypad has only its spelled-out name, because "keypad+" would be cut at
  // the "+" before lookup.
  std::vector<KeyWords> named = {
      {Key::PlayPause, {"playpause"}},
      {Key::Stop, {"stop"}},
      {Key::PrevTrack, {"prevtrack"}},
      {Key::NextTrack, {"nexttrack"}},
      {Key::Space, {"space"}},
      {Key::Return, {"return", "enter"}},
      {Key::Tab, {"tab"}},
      {Key::Escape, {"escape", "esc"}},
      {Key::Delete, {"delete", "backspace"}},
      {Key::ForwardDelete, {"forwarddelete", "del"}},
      {Key::Insert, {"insert", "ins"}},
      {Key::Pause, {"pause", "break"}},
      {Key::Home, {"home"}},
      {Key::End, {"end"}},
      {Key::PageUp, {"pageup"}},
      {Key::PageDown, {"pagedown"}},
      {Key::LeftArrow, {"left", "leftarrow"}},
      {Key::RightArrow, {"right", "rightarrow"}},
      {Key::UpArrow, {"up", "uparrow"}},
      {Key::DownArrow, {"down", "downarrow"}},
      {Key::Minus, {"-", "minus"}},
      {Key::Equal, {"=", "equal", "equals"}},
      {Key::LeftBracket, {"[", "leftbracket"}},
      {Key::RightBracket, {"]", "rightbracket"}},
      {Key::Backslash, {"\\", "backslash"}},
      {Key::Semicolon, {";", "semicolon"}},
      {Key::Quote, {"'", "quote"}},
      {Key::Comma, {",", "comma"}},
      {Key::Period, {".", "period"}},
      {Key::Slash, {"/", "slash"}},
      {Key::Grave, {"`", "grave", "backtick"}},
      {Key::Section, {"§", "section"}},
      {Key::JisYen, {"¥", "yen", "jisyen"}},
      {Key::JisUnderscore, {"jisunderscore"}},
      {Key::JisEisu, {"eisu", "jiseisu", "英数"}},
      {Key::JisKana, {"kana", "jiskana", "かな"}},
      {Key::KeypadDecimal, {"keypaddecimal", "keypad."}},
      {Key::KeypadMultiply, {"keypadmultiply", "keypad*"}},
      {Key::KeypadPlus, {"keypadplus"}},
      {Key::KeypadClear, {"keypadclear"}},
      {Key::KeypadEnter, {"keypadenter"}},
      {Key::KeypadDivide, {"keypaddivide", "keypad/"}},
      {Key::KeypadMinus, {"keypadminus", "keypad-"}},
      {Key::KeypadEquals, {"keypadequals", "keypad="}},
      {Key::KeypadComma, {"keypadcomma", "keypad,"}},
      {Key::CapsLock, {"capslock", "caps"}},
      {Key::ScrollLock, {"scrolllock", "scroll"}},
      {Key::NumLock, {"numlock"}},
      {Key::PrintScreen, {"printscreen", "prtsc", "sysrq"}},
      {Key::ContextMenu, {"contextmenu", "menu", "apps", "application"}},
      {Key::Dictation, {"dictation", "voice", "globe"}},
      {Key::MouseLeft, {"mouseleft", "leftclick", "lmb", "mouse1"}},
      {Key::MouseRight, {"mouseright", "rightclick", "rmb", "mouse2"}},
      {Key::MouseMiddle, {"mousemiddle", "middleclick", "mmb", "mouse3"}},
      {Key::MouseX1, {"mousex1", "xbutton1", "back", "mouse4"}},
      {Key::MouseX2, {"mousex2", "xbutton2", "forward", "mouse5"}},
  };
  table.insert(table.end(), named.begin(), named.end());
  return table;
}

// Expects a trimmed, lower-cased word. No match is not an error here: parse_hotkey() then tries
// the word as a key.
std::optional<Modifiers> lookup_modifier(std::string_view word) {
  for (const ModifierWords& row : modifier_table())
    for (std::string_view candidate : row.words)
      if (candidate == word) return row.bits;
  return std::nullopt;
}

// Scans linearly and returns the first match, so a word listed in two rows would resolve to the
// earlier one. The table is built once, on the first call.
std::optional<Key> lookup_key(std::string_view word) {
  static const std::vector<KeyWords> table = build_key_table();
  for (const KeyWords& row : table)
    for (const std::string& candidate : row.words)
      if (candidate == word) return row.key;
  return std::nullopt;
}

// Strips Unicode white space from both ends, stepping by whole code points so that a surrogate
// pair is not split. Blank or empty input gives an empty string.
icu::UnicodeString trimmed(const icu::UnicodeString& text) {
  int32_t begin = 0;
  int32_t end = text.length();
  while (begin < end && u_isUWhiteSpace(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
  while (end > begin) {
    // end is exclusive, so the last character starts one code point before it.
    int32_t last = text.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(text.char32At(last))) break;
    end = last;
  }
  return icu::UnicodeString(text, begin, end - begin);
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

// Walks the pieces from left to right, collecting modifiers and at most one key. Modifiers may
// repeat and may stand on either side of the key, so "a+ctrl" equals "ctrl+a". The first bad piece
// ends the parse with an error.
HotkeyResult<Hotkey> parse_hotkey(std::string_view text) {
  icu::UnicodeString whole =
      trimmed(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size())));
  if (whole.isEmpty()) return hotkey_error(HotkeyErrorKind::EmptyHotkey);

  Hotkey hotkey;
  int32_t start = 0;
  // The bound includes length() itself: for "ctrl+" the second round starts at 5, finds an empty
  // piece and moves start to 6, which ends the loop.
  while (start <= whole.length()) {
    int32_t plus = whole.indexOf(u'+', start);
    int32_t end = plus < 0 ? whole.length() : plus;
    icu::UnicodeString piece = trimmed(icu::UnicodeString(whole, start, end - start));
    start = end + 1;
    // Empty pieces are skipped, not rejected, so "ctrl++a" reads as "ctrl+a".
    if (piece.isEmpty()) continue;

    std::string written = to_utf8(piece);
    // The root locale keeps the result independent of the user's language; under Turkish rules the
    // "I" of "SHIFT" would become a dotless i and match nothing. The copy is lowered, while
    // written keeps the user's spelling for error texts.
    std::string lower = to_utf8(icu::UnicodeString(piece).toLower(icu::Locale::getRoot()));
    if (auto modifier = lookup_modifier(lower)) {
      hotkey.modifiers |= *modifier;
      continue;
    }
    // Checked before the lookup, so a second non-modifier piece is InvalidFormat even when it is
    // unknown or repeats the first key, as in "a+a".
    if (hotkey.key)
      return hotkey_error(HotkeyErrorKind::InvalidFormat,
                          "Multiple keys specified: already have a key, found '" + written + "'");
    auto key = lookup_key(lower);
    if (!key) return hotkey_error(HotkeyErrorKind::UnknownKey, written);
    hotkey.key = key;
  }
  // Reached with nothing collected when the text holds only separators, such as "+ +". Modifiers
  // without a key are a valid hotkey.
  if (hotkey.modifiers.empty() && !hotkey.key) return hotkey_error(HotkeyErrorKind::EmptyHotkey);
  return hotkey;
}

}  // namespace parlen::keyhook

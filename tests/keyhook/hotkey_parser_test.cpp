/*
 * Checks the text side of hotkeys: parsing, the two printed forms, the error texts, modifier
 * matching and the key tables. Parser cases are tables of inputs with exact results, and each
 * accepted hotkey is also written in its binding form and parsed again. The remaining tests call
 * the functions directly with fixed values and need no keyboard or manager. The strings are
 * compared in full, so a change of wording or of modifier order shows up here.
 */
#include <gtest/gtest.h>

#include "keyhook/hotkey.h"

namespace parlen::keyhook {
namespace {

// One accepted text with the hotkey it gives and both ways of printing it. The binding form is
// lower case with long side names, such as option_right+e; the display form of the same hotkey is
// OptRight+E.
struct ParseCase {
  std::string text;
  Modifiers modifiers;
  // Empty for a hotkey made of modifiers alone.
  std::optional<Key> key;
  std::string binding;  // format_hotkey_string of the result
  std::string display;  // to_string of the result
};

class ParseAccepts : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseAccepts, GivesHotkeyBindingAndDisplayForms) {
  const ParseCase& c = GetParam();
  auto parsed = parse_hotkey(c.text);
  // Stops the case before the result is dereferenced, and shows the parser's own message.
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->modifiers, c.modifiers) << to_string(parsed->modifiers);
  EXPECT_EQ(parsed->key, c.key);
  EXPECT_EQ(format_hotkey_string(*parsed), c.binding);
  EXPECT_EQ(to_string(*parsed), c.display);
  // Binding text has to survive a round trip: whatever format_hotkey_string writes, the parser
  // must read back as an equal hotkey. The display form isn't held to this.
  auto again = parse_hotkey(format_hotkey_string(*parsed));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *parsed);
}

// Parts are trimmed, also of wide and no-break spaces, and empty ones are skipped, so ctrl++a
// equals ctrl+a. A side added to its whole family disappears: ctrl+ctrl_left+a is plain ctrl+a.
// Output order is fixed whatever the input order: rcmd+rshift+lopt+fn+left is written as option,
// shift, command, fn, then the key. Some names are easily confused: function is the fn modifier
// but globe is the Dictation key, and back is a mouse button. The cases have no names, so gtest
// numbers them by position.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseAccepts,
    testing::Values(
        ParseCase{"  Cmd + Shift + Space ", CMD | SHIFT, Key::Space, "shift+command+space",
                  "Shift+Cmd+Space"},
        ParseCase{"ctrl+ctrl_left+a", CTRL, Key::A, "ctrl+a", "Ctrl+A"},
        ParseCase{"altgr+e", OPT_RIGHT, Key::E, "option_right+e", "OptRight+E"},
        ParseCase{"option+space", OPT, Key::Space, "option+space", "Opt+Space"},
        ParseCase{"option+shift+space", OPT | SHIFT, Key::Space, "option+shift+space", "Opt+Shift+Space"},
        ParseCase{"escape", {}, Key::Escape, "escape", "Escape"},
        ParseCase{"esc", {}, Key::Escape, "escape", "Escape"}, ParseCase{"f13", {}, Key::F13, "f13", "F13"},
        ParseCase{"fn", FN, std::nullopt, "fn", "Fn"}, ParseCase{"FUNCTION", FN, std::nullopt, "fn", "Fn"},
        ParseCase{"globe", {}, Key::Dictation, "dictation", "Dictation"},
        ParseCase{"ctrl+shift", CTRL | SHIFT, std::nullopt, "ctrl+shift", "Ctrl+Shift"},
        ParseCase{"ctrl++a", CTRL, Key::A, "ctrl+a", "Ctrl+A"},
        ParseCase{"ctrl+", CTRL, std::nullopt, "ctrl", "Ctrl"}, ParseCase{"+a", {}, Key::A, "a", "A"},
        ParseCase{"lctrl+F13", CTRL_LEFT, Key::F13, "ctrl_left+f13", "CtrlLeft+F13"},
        ParseCase{"rcmd+rshift+lopt+fn+left", CMD_RIGHT | SHIFT_RIGHT | OPT_LEFT | FN, Key::LeftArrow,
                  "option_left+shift_right+command_right+fn+left", "OptLeft+ShiftRight+CmdRight+Fn+Left"},
        ParseCase{"super+win_left", CMD, std::nullopt, "command", "Cmd"},
        ParseCase{"英数", {}, Key::JisEisu, "eisu", "Eisu"},
        ParseCase{"かな", {}, Key::JisKana, "kana", "Kana"}, ParseCase{"§", {}, Key::Section, "§", "§"},
        ParseCase{"¥", {}, Key::JisYen, "¥", "¥"},
        ParseCase{"shift+-", SHIFT, Key::Minus, "shift+-", "Shift+-"},
        ParseCase{"keypad.", {}, Key::KeypadDecimal, "keypaddecimal", "KeypadDecimal"},
        ParseCase{"\\", {}, Key::Backslash, "\\", "\\"}, ParseCase{"`", {}, Key::Grave, "`", "`"},
        ParseCase{"cmd+mouseleft", CMD, Key::MouseLeft, "command+mouseleft", "Cmd+MouseLeft"},
        ParseCase{"back", {}, Key::MouseX1, "mousex1", "MouseX1"}, ParseCase{"Num7", {}, Key::Num7, "7", "7"},
        ParseCase{"\u3000ctrl\t+\u00a0x\n", CTRL, Key::X, "ctrl+x", "Ctrl+X"}));

// One refused text with the kind of error and its complete message, prefix included.
struct ErrorCase {
  std::string text;
  HotkeyErrorKind kind;
  std::string message;
};

class ParseRefuses : public testing::TestWithParam<ErrorCase> {};

TEST_P(ParseRefuses, WithTheErrorsText) {
  auto parsed = parse_hotkey(GetParam().text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind, GetParam().kind);
  EXPECT_EQ(parsed.error().message(), GetParam().message);
}

// Shared by the three inputs that have no parts left after trimming and skipping: the empty text,
// blanks alone and a single plus.
const std::string kEmpty = "Hotkey cannot be empty (must have at least a key or modifiers)";

// The second key is refused before its name is looked up: A+Foo reports multiple keys, although
// Foo is unknown as well. A part that is no known modifier is taken for a key, so hyper+a gives
// UnknownKey for hyper and not UnknownModifier. Messages quote the part with the capitals it was
// typed in.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseRefuses,
    testing::Values(
        ErrorCase{"", HotkeyErrorKind::EmptyHotkey, kEmpty},
        ErrorCase{"   ", HotkeyErrorKind::EmptyHotkey, kEmpty},
        ErrorCase{"+", HotkeyErrorKind::EmptyHotkey, kEmpty},
        ErrorCase{"a+b", HotkeyErrorKind::InvalidFormat,
                  "Invalid hotkey format: Multiple keys specified: already have a key, found 'b'"},
        ErrorCase{"A+Foo", HotkeyErrorKind::InvalidFormat,
                  "Invalid hotkey format: Multiple keys specified: already have a key, found 'Foo'"},
        ErrorCase{"ctrl+Foo", HotkeyErrorKind::UnknownKey, "Unknown key: Foo"},
        ErrorCase{"cmd+foo", HotkeyErrorKind::UnknownKey, "Unknown key: foo"},
        ErrorCase{"hyper+a", HotkeyErrorKind::UnknownKey, "Unknown key: hyper"},
        ErrorCase{"ctrl+spacebar", HotkeyErrorKind::UnknownKey, "Unknown key: spacebar"}));

// Some kinds have a fixed sentence and ignore any detail, others put the given detail into theirs.
// For HotkeyNotFound the caller passes the id already printed, so HotkeyId{7} appears as
// HotkeyId(7) inside the sentence.
TEST(HotkeyErrors, PrintTheirFixedTexts) {
  struct Case {
    HotkeyError error;
    std::string text;
  };
  const Case cases[] = {
      {hotkey_error(HotkeyErrorKind::AccessibilityNotGranted),
       "Accessibility permission not granted. Please enable it in System Settings > Privacy & Security > "
       "Accessibility"},
      {hotkey_error(HotkeyErrorKind::EventTapCreation, "x"), "Failed to create event tap: x"},
      {hotkey_error(HotkeyErrorKind::HotkeyNotFound, to_string(HotkeyId{7})),
       "Hotkey with id HotkeyId(7) not found"},
      {hotkey_error(HotkeyErrorKind::AlreadyRegistered, "Cmd+Space (id: HotkeyId(0))"),
       "Hotkey already registered: Cmd+Space (id: HotkeyId(0))"},
      {hotkey_error(HotkeyErrorKind::MutexPoisoned), "Internal error: Mutex poisoned"},
      {hotkey_error(HotkeyErrorKind::Io, "broken pipe"), "IO error: broken pipe"},
      {hotkey_error(HotkeyErrorKind::RunLoopSource), "Failed to create run loop source"},
      {hotkey_error(HotkeyErrorKind::EventLoopNotRunning), "Event loop not running"},
      {hotkey_error(HotkeyErrorKind::Timeout), "Operation timed out"},
      {hotkey_error(HotkeyErrorKind::RecordingFailed), "Failed to start recording"},
      {hotkey_error(HotkeyErrorKind::Platform, "p"), "Platform error: p"},
      {hotkey_error(HotkeyErrorKind::UnknownModifier, "m"), "Unknown modifier: m"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// A required family is met by either side or both; a required side must itself be held, but the
// other side of the same family does no harm, so CMD_RIGHT matches while both are down. A modifier
// from a family that isn't required breaks the match, fn included: FN with CMD_LEFT also held is
// false. Requiring nothing matches only when nothing is held.
TEST(ModifiersMatch, FollowsTheSideRules) {
  struct Case {
    Modifiers required;
    Modifiers held;
    bool matches;
  };
  const Case cases[] = {
      {CMD, CMD_LEFT | CMD_RIGHT, true},
      {CMD, CMD_LEFT, true},
      {CMD, CMD_RIGHT, true},
      {CMD_LEFT, CMD_RIGHT, false},
      {CMD_RIGHT, CMD, true},
      {CTRL, CTRL_LEFT | SHIFT_LEFT, false},
      {FN, FN | CMD_LEFT, false},
      {FN, FN, true},
      {{}, FN, false},
      {{}, {}, true},
      {CMD_LEFT, CMD_LEFT, true},
      {OPT | SHIFT, OPT_RIGHT | SHIFT_LEFT, true},
      {OPT, {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(modifiers_match(c.required, c.held), c.matches)
        << to_string(c.required) << " vs " << to_string(c.held);
}

TEST(HotkeyDisplay, PrintsFamiliesInFixedOrder) {
  // Both sides of cmd collapse into the family name, while the single option side keeps its own.
  EXPECT_EQ(to_string(Hotkey{OPT_LEFT | CMD_LEFT | CMD_RIGHT, std::nullopt}), "OptLeft+Cmd");
  // An empty hotkey prints a placeholder, but an empty modifier set prints nothing, so the two
  // must not be swapped where text is joined.
  EXPECT_EQ(to_string(Hotkey{}), "(none)");
  EXPECT_EQ(to_string(Modifiers{}), "");
  EXPECT_EQ(format_hotkey_string(Hotkey{CMD_LEFT, Key::Space}), "command_left+space");
  EXPECT_EQ(to_string(HotkeyId{3}), "HotkeyId(3)");
}

// A code without a key gives an empty optional, not an error. The samples check single entries;
// the count below covers the rest of the table.
TEST(KeyCodes, MapByTheFixedTable) {
  struct Case {
    uint16_t code;
    std::optional<Key> key;
  };
  const Case cases[] = {{0, Key::A},         {9, Key::V},        {57, Key::CapsLock}, {176, Key::Dictation},
                        {52, std::nullopt},  {55, std::nullopt}, {63, std::nullopt},  {177, std::nullopt},
                        {126, Key::UpArrow}, {10, Key::Section}};
  for (const Case& c : cases) EXPECT_EQ(keycode_to_key(c.code), c.key) << c.code;
  int mapped = 0;
  // The counter is wider than the code it tests: a uint16_t would wrap from 65535 to 0 and the
  // loop would never end.
  for (uint32_t code = 0; code < 65536; ++code)
    mapped += keycode_to_key(static_cast<uint16_t>(code)).has_value();
  // Counts codes that map to some key over the whole 16-bit range, so an entry added or dropped
  // anywhere changes it and this number has to follow.
  EXPECT_EQ(mapped, 109);
}

// Display names may differ from the enumerator: Num0 shows as 0, LeftArrow as Left and JisEisu as
// Eisu, while KeypadDecimal keeps its full name.
TEST(KeyNames, DisplayAndMouseKeys) {
  EXPECT_EQ(display_name(Key::Num0), "0");
  EXPECT_EQ(display_name(Key::LeftArrow), "Left");
  EXPECT_EQ(display_name(Key::KeypadDecimal), "KeypadDecimal");
  EXPECT_EQ(display_name(Key::JisEisu), "Eisu");
  EXPECT_TRUE(is_mouse_key(Key::MouseLeft));
  EXPECT_TRUE(is_mouse_key(Key::MouseX2));
  EXPECT_FALSE(is_mouse_key(Key::Dictation));
  EXPECT_EQ(kKeyCount, 126u);
}

}  // namespace
}  // namespace parlen::keyhook

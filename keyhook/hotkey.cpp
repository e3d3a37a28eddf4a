/*
 * Decides whether held modifiers satisfy a hotkey and prints hotkeys in three forms: for display,
 * for logs and as binding text. The printers walk kModifierFamilies in table order, turn each
 * family into one word with family_name and join the words with append_joined. Fn has no sides, so
 * it is handled apart from the families, after them.
 */
#include "keyhook/hotkey.h"

#include <cctype>

namespace parlen::keyhook {
namespace {

// Per family: "" when absent, else the generic or sided name built from `base` and the
// suffixes.
std::string family_name(const ModifierFamily& family, Modifiers modifiers, std::string_view base,
                        std::string_view left_suffix, std::string_view right_suffix) {
  bool left = modifiers.contains(family.left);
  bool right = modifiers.contains(family.right);
  // Both bits mean either side, so the name carries no suffix: with the base "command", 0x021
  // gives "command" while 0x020 alone gives "command_right".
  if (left && right) return std::string(base);
  if (left) return std::string(base) + std::string(left_suffix);
  if (right) return std::string(base) + std::string(right_suffix);
  return {};
}

void append_joined(std::string& out, std::string_view part) {
  // Absent families arrive as empty text; skipping them avoids a leading or doubled "+".
  if (part.empty()) return;
  if (!out.empty()) out += '+';
  out += part;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast matters because std::tolower is undefined for negative values other than EOF, and the
  // bytes of a non-ASCII name can be negative as plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool modifiers_match(Modifiers required, Modifiers held) {
  for (const ModifierFamily& family : kModifierFamilies) {
    bool need_left = required.contains(family.left);
    bool need_right = required.contains(family.right);
    bool left = held.contains(family.left);
    bool right = held.contains(family.right);
    // Requiring CMD (0x021) passes with only CMD_RIGHT (0x020) held, while CMD_LEFT (0x001) does
    // not. A sided requirement ignores the other side, so CMD_LEFT also passes with both held. A
    // family that is not required must be fully up, so an extra Shift fails the match.
    bool passes = need_left && need_right ? (left || right)
                  : need_left             ? left
                  : need_right            ? right
                                          : (!left && !right);
    if (!passes) return false;
  }
  return required.contains(FN) == held.contains(FN);
}

std::string to_string(Modifiers modifiers) {
  std::string out;
  for (const ModifierFamily& family : kModifierFamilies)
    append_joined(out, family_name(family, modifiers, family.display, "Left", "Right"));
  if (modifiers.contains(FN)) append_joined(out, "Fn");
  return out;
}

std::string to_string(const Hotkey& hotkey) {
  if (hotkey.modifiers.empty() && !hotkey.key) return "(none)";
  std::string out = to_string(hotkey.modifiers);
  if (hotkey.key) append_joined(out, display_name(*hotkey.key));
  return out;
}

std::string debug_string(const Hotkey& hotkey) {
  // Uses the identifier, not the display name, so the left arrow key shows as Some(LeftArrow) here
  // but as "Left" in to_string.
  std::string key = hotkey.key ? "Some(" + std::string(identifier(*hotkey.key)) + ")" : "None";
  std::string modifiers = hotkey.modifiers.empty() ? "(empty)" : to_string(hotkey.modifiers);
  return "Hotkey { modifiers: " + modifiers + ", key: " + key + " }";
}

std::string format_hotkey_string(const Hotkey& hotkey) {
  std::string out;
  for (const ModifierFamily& family : kModifierFamilies)
    append_joined(out, family_name(family, hotkey.modifiers, family.word, "_left", "_right"));
  if (hotkey.modifiers.contains(FN)) append_joined(out, "fn");
  // Display names are ASCII except "§" and "¥", which have no case.
  if (hotkey.key) append_joined(out, lower_ascii(display_name(*hotkey.key)));
  return out;
}

}  // namespace parlen::keyhook

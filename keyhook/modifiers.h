#pragma once
// Modifier flags with a bit per side. A hotkey that names both bits of a family accepts
// either side; one bit asks for that side. The same type describes the modifiers held at a
// moment, where an unknown side is reported as the left one.

#include <cstdint>
#include <string>

namespace parlen::keyhook {

struct Modifiers {
  uint32_t bits = 0;

  constexpr bool empty() const { return bits == 0; }
  constexpr bool contains(Modifiers other) const { return (bits & other.bits) == other.bits; }
  constexpr bool intersects(Modifiers other) const { return (bits & other.bits) != 0; }
  constexpr Modifiers operator|(Modifiers other) const { return {bits | other.bits}; }
  constexpr Modifiers operator&(Modifiers other) const { return {bits & other.bits}; }
  constexpr Modifiers without(Modifiers other) const { return {bits & ~other.bits}; }
  constexpr Modifiers& operator|=(Modifiers other) {
    bits |= other.bits;
    return *this;
  }
  constexpr bool operator==(const Modifiers&) const = default;
};

inline constexpr Modifiers CMD_LEFT{0x001};
inline constexpr Modifiers SHIFT_LEFT{0x002};
inline constexpr Modifiers CTRL_LEFT{0x004};
inline constexpr Modifiers OPT_LEFT{0x008};
inline constexpr Modifiers FN{0x010};
inline constexpr Modifiers CMD_RIGHT{0x020};
inline constexpr Modifiers SHIFT_RIGHT{0x040};
inline constexpr Modifiers CTRL_RIGHT{0x080};
inline constexpr Modifiers OPT_RIGHT{0x100};
// Either side of a family.
inline constexpr Modifiers CMD = CMD_LEFT | CMD_RIGHT;
inline constexpr Modifiers SHIFT = SHIFT_LEFT | SHIFT_RIGHT;
inline constexpr Modifiers CTRL = CTRL_LEFT | CTRL_RIGHT;
inline constexpr Modifiers OPT = OPT_LEFT | OPT_RIGHT;

// The four sided families, in the order every printed form uses: Control, Option, Shift,
// Command (Fn, which has no sides, always comes last).
struct ModifierFamily {
  Modifiers left;
  Modifiers right;
  const char* display;  // "Ctrl"; the sided forms append "Left" / "Right"
  const char* word;     // "ctrl"; the sided forms append "_left" / "_right"
};
inline constexpr ModifierFamily kModifierFamilies[] = {
    {CTRL_LEFT, CTRL_RIGHT, "Ctrl", "ctrl"},
    {OPT_LEFT, OPT_RIGHT, "Opt", "option"},
    {SHIFT_LEFT, SHIFT_RIGHT, "Shift", "shift"},
    {CMD_LEFT, CMD_RIGHT, "Cmd", "command"},
};

// Whether the held modifiers satisfy the required ones: per family, both bits required
// means either side down, one bit means that side down, none means neither side down; Fn
// must be held exactly when required.
bool modifiers_match(Modifiers required, Modifiers held);

// "Ctrl+OptLeft+Fn"; the empty text for no modifiers.
std::string to_string(Modifiers modifiers);

}  // namespace parlen::keyhook

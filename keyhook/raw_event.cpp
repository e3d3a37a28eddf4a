#include "keyhook/raw_event.h"

namespace parlen::keyhook {
namespace {

struct ModifierCode {
  uint16_t code;
  Modifiers bit;
};
// Code 57 (Caps Lock) is a key, not a modifier.
constexpr ModifierCode kModifierCodes[] = {
    {54, CMD_RIGHT},   {55, CMD_LEFT},  {56, SHIFT_LEFT}, {58, OPT_LEFT}, {59, CTRL_LEFT},
    {60, SHIFT_RIGHT}, {61, OPT_RIGHT}, {62, CTRL_RIGHT}, {63, FN},
};

}  // namespace

std::optional<Modifiers> modifier_for_keycode(uint16_t keycode) {
  for (const ModifierCode& entry : kModifierCodes)
    if (entry.code == keycode) return entry.bit;
  return std::nullopt;
}

}  // namespace parlen::keyhook

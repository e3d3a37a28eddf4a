/*
 * Finds the keysym of a named key by a linear search through a small constant table, in which Meta
 * stands for the left Super key.
 */
#include "platform/linux/input/named_keysyms.h"

#include <X11/keysym.h>

#include <utility>

namespace parlen::platform::input {
namespace {

constexpr std::pair<NamedKey, uint32_t> kKeysyms[] = {
    {NamedKey::Control, XK_Control_L}, {NamedKey::Shift, XK_Shift_L}, {NamedKey::Alt, XK_Alt_L},
    {NamedKey::Meta, XK_Super_L},      {NamedKey::Return, XK_Return}, {NamedKey::Insert, XK_Insert},
};

}  // namespace

uint32_t named_key_keysym(NamedKey key) {
  for (const auto& [named, keysym] : kKeysyms)
    if (named == key) return keysym;
  return 0;
}

}  // namespace parlen::platform::input

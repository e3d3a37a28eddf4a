#pragma once
// A hotkey: modifiers and an optional key. The binding strings of the settings are written
// in the grammar parse_hotkey reads, and format_hotkey_string writes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "keyhook/hotkey_error.h"
#include "keyhook/key.h"
#include "keyhook/modifiers.h"

namespace parlen::keyhook {

struct Hotkey {
  Modifiers modifiers;
  std::optional<Key> key;  // none: a modifier-only hotkey
  bool operator==(const Hotkey&) const = default;
};

// "Cmd+Shift+Space", "CtrlLeft+F13", "Fn"; "(none)" for an empty hotkey.
std::string to_string(const Hotkey& hotkey);
// Debug form for logs: "Hotkey { modifiers: Cmd, key: Some(Space) }".
std::string debug_string(const Hotkey& hotkey);

// Reads a binding text such as "option+space", "ctrl_left+a" or "fn".
HotkeyResult<Hotkey> parse_hotkey(std::string_view text);

// The lower-case binding text ("shift+command+space", "option_right", "ctrl_left+a"); it
// parses back to the same hotkey.
std::string format_hotkey_string(const Hotkey& hotkey);

}  // namespace parlen::keyhook

template <>
struct std::hash<parlen::keyhook::Hotkey> {
  size_t operator()(const parlen::keyhook::Hotkey& hotkey) const noexcept {
    size_t key = hotkey.key ? static_cast<size_t>(*hotkey.key) + 1 : 0;
    return (static_cast<size_t>(hotkey.modifiers.bits) << 8) ^ key;
  }
};

/*
 * Converts the hook's binding text to a service shortcut and back. Parsing rejects what the
 * service cannot take, then reduces the modifiers to four bits and derives the id; rendering reads
 * only the bits and the key.
 */
#include "platform/keys/global_shortcuts.h"

#include "keyhook/hotkey.h"

namespace parlen::platform::keys {

Result<ServiceShortcut> parse_service_shortcut(std::string_view text) {
  auto hotkey = keyhook::parse_hotkey(text);
  if (!hotkey) return make_error(hotkey.error().message());
  if (!hotkey->key) return make_error("a shortcut needs a key besides its modifiers");
  if (keyhook::is_mouse_key(*hotkey->key) || *hotkey->key == keyhook::Key::Dictation)
    return make_error("the key '" + std::string(keyhook::display_name(*hotkey->key)) +
                      "' cannot be a shortcut");
  if (hotkey->modifiers.contains(keyhook::FN)) return make_error("the fn key cannot be part of a shortcut");
  ServiceShortcut shortcut;
  keyhook::Modifiers mods = hotkey->modifiers;
  // Tests for overlap, not containment, so a modifier of either side is enough to set the bit.
  if (mods.intersects(keyhook::SHIFT)) shortcut.modifiers |= kServiceShift;
  if (mods.intersects(keyhook::CTRL)) shortcut.modifiers |= kServiceControl;
  if (mods.intersects(keyhook::OPT)) shortcut.modifiers |= kServiceAlt;
  if (mods.intersects(keyhook::CMD)) shortcut.modifiers |= kServiceSuper;
  shortcut.key = *hotkey->key;
  // The key takes the low eight bits and the modifiers start above them: shift and control give 1
  // | 2 = 3, so the id is 768 plus the key's value. Ids stay distinct only while key values are
  // below 256.
  shortcut.id = (shortcut.modifiers << 8) | static_cast<uint32_t>(shortcut.key);
  return shortcut;
}

std::string render_service_shortcut(const ServiceShortcut& shortcut) {
  std::string out;
  if (shortcut.modifiers & kServiceShift) out += "shift+";
  if (shortcut.modifiers & kServiceControl) out += "control+";
  if (shortcut.modifiers & kServiceAlt) out += "alt+";
  if (shortcut.modifiers & kServiceSuper) out += "super+";
  return out + std::string(keyhook::display_name(shortcut.key));
}

}  // namespace parlen::platform::keys

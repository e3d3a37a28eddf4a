#pragma once
// The desktop portal's lists of global shortcuts, a(sa{sv}): one id and its string properties
// per shortcut. A client sends "description" and "preferred_trigger"; the portal answers with
// "description" and "trigger_description". Both sides of the exchange (the client here and the
// tests' portal) build and read them through these two functions.

#include <glib.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlen::platform::keys {

struct ShortcutListEntry {
  std::string id;
  // In the order they are written; only string properties are read back.
  std::vector<std::pair<std::string, std::string>> properties;

  // The property's text, or "" when the entry has none of that name.
  std::string property(std::string_view key) const;
};

// A new floating a(sa{sv}) value.
GVariant* build_shortcut_list(const std::vector<ShortcutListEntry>& entries);
// The entries of an a(sa{sv}) value, in its order.
std::vector<ShortcutListEntry> read_shortcut_list(GVariant* list);

}  // namespace parlen::platform::keys

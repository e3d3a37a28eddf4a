#include "platform/linux/keys/portal_shortcut_list.h"

namespace parlen::platform::keys {

std::string ShortcutListEntry::property(std::string_view key) const {
  for (const auto& [name, value] : properties)
    if (name == key) return value;
  return {};
}

GVariant* build_shortcut_list(const std::vector<ShortcutListEntry>& entries) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const ShortcutListEntry& entry : entries) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    for (const auto& [name, value] : entry.properties)
      g_variant_builder_add(&properties, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
    g_variant_builder_add(&list, "(s@a{sv})", entry.id.c_str(), g_variant_builder_end(&properties));
  }
  return g_variant_builder_end(&list);
}

std::vector<ShortcutListEntry> read_shortcut_list(GVariant* list) {
  std::vector<ShortcutListEntry> entries;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const char* id = nullptr;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
    ShortcutListEntry entry{id, {}};
    GVariantIter members;
    g_variant_iter_init(&members, properties);
    const char* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&members, "{&sv}", &name, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        entry.properties.emplace_back(name, g_variant_get_string(value, nullptr));
      g_variant_unref(value);
    }
    g_variant_unref(properties);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace parlen::platform::keys

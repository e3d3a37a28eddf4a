/*
 * Serves the tray watcher interface over D-Bus and, in the other direction, acts as the panel that
 * reads and clicks an item's menu. Registration calls append "owner/path" strings to a list shared
 * under a mutex; the query methods copy that list, split its first entry back into owner and path,
 * and send blocking calls there. A menu action goes from the item's Menu property to the menu's
 * layout, then to an entry id found by label. An item must have registered before a query can find
 * anything.
 */
#include "tests/platform/linux/shell/fake_tray_watcher.h"

#include <functional>

namespace parlen::testing {

namespace {

// on_property answers the first property through its final fallthrough, so a property added here
// needs its own branch there or it is answered with the item list.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// A menu entry's label as the panel shows it: without the mnemonic mark and, after a tab, the
// accelerator text.
std::string shown_label(GVariant* properties) {
  const gchar* text = nullptr;
  // "&s" borrows the text from `properties`, so nothing is freed here. A missing label, or one
  // that is not a string, gives an empty result.
  if (!g_variant_lookup(properties, "label", "&s", &text) || !text) return {};
  std::string shown = text;
  // Without a tab, find returns npos and the whole text stays. "_Quit\tCtrl+Q" becomes "_Quit"
  // here and "Quit" after the erase.
  shown = shown.substr(0, shown.find('\t'));
  std::erase(shown, '_');
  return shown;
}

// Calls `visit` with each child of the layout's root: its id and its shown label.
void for_each_entry(GVariant* layout, const std::function<void(gint32, const std::string&)>& visit) {
  // A layout node is (ia{sv}av): id, properties, children.
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child sits boxed in a variant and must be unwrapped before its fields can be read. Both
    // getters return a new reference, hence the matching unrefs at the end of the loop body.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* properties = g_variant_get_child_value(child, 1);
    visit(id, shown_label(properties));
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
}

// The id of the first child of the layout's root whose label is `label`, or -1.
int find_entry(GVariant* layout, const std::string& label) {
  int found = -1;
  for_each_entry(layout, [&](gint32 id, const std::string& shown) {
    // The `found < 0` test keeps the first match when several entries share a label.
    if (found < 0 && shown == label) found = id;
  });
  return found;
}

std::vector<std::string> entry_labels(GVariant* layout) {
  std::vector<std::string> labels;
  for_each_entry(layout, [&](gint32, const std::string& shown) {
    // Entries without a label, such as separators, are left out.
    if (!shown.empty()) labels.push_back(shown);
  });
  return labels;
}

}  // namespace

const GDBusInterfaceVTable FakeTrayWatcher::kVtable{
    &FakeTrayWatcher::on_method, &FakeTrayWatcher::on_property, nullptr, {}};

// `this` comes back as `self` in the static callbacks. mutex_ and items_ are constructed before
// host_, so a call arriving early finds them ready.
FakeTrayWatcher::FakeTrayWatcher(const std::string& bus_address)
    : host_(bus_address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml, &kVtable,
            this) {}

void FakeTrayWatcher::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                gpointer self) {
  auto* watcher = static_cast<FakeTrayWatcher*>(self);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item names either its object path (on the sender's connection) or a bus name.
    std::string item = service ? service : "";
    // From sender ":1.42", "/Tray" is stored as ":1.42/Tray"; the bus name "org.example.App"
    // becomes "org.example.App/StatusNotifierItem". Bus names hold no slash, so the first one
    // always separates owner from path.
    item = item.starts_with("/") ? std::string(sender) + item : item + "/StatusNotifierItem";
    std::lock_guard lock(watcher->mutex_);
    watcher->items_.push_back(item);
  }
  // Sent after the item is stored, so a caller that has its reply is already in items(). Other
  // declared methods just get this empty reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeTrayWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar* property, GError**, gpointer self) {
  auto* watcher = static_cast<FakeTrayWatcher*>(self);
  const std::string name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  std::lock_guard lock(watcher->mutex_);
  for (const auto& item : watcher->items_) g_variant_builder_add(&builder, "s", item.c_str());
  return g_variant_builder_end(&builder);
}

std::vector<std::string> FakeTrayWatcher::items() {
  std::lock_guard lock(mutex_);
  return items_;
}

std::optional<std::string> FakeTrayWatcher::item_text(const std::string& property) {
  const auto registered = items();
  if (registered.empty()) return std::nullopt;
  const std::string& item = registered.front();
  const auto slash = item.find('/');
  const std::string owner = item.substr(0, slash), path = item.substr(slash);
  // Blocks the calling thread for up to 5 s, with mutex_ already released so registrations can
  // still be served. An error, a timeout or a reply of another type gives null.
  GVariant* reply = g_dbus_connection_call_sync(
      host_.connection(), owner.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> text;
  // Menu is an object path while other properties are plain strings; g_variant_get_string reads
  // both. Any other type yields no text.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

std::optional<std::pair<std::string, std::string>> FakeTrayWatcher::first_menu() {
  const auto registered = items();
  if (registered.empty()) return std::nullopt;
  // item_text takes its own copy of the list, yet both see the same first item because items_ is
  // only ever appended to.
  auto menu = item_text("Menu");
  if (!menu) return std::nullopt;
  return std::make_pair(registered.front().substr(0, registered.front().find('/')), *menu);
}

std::vector<std::string> FakeTrayWatcher::menu_labels() {
  auto found = first_menu();
  if (!found) return {};
  const auto& [owner, menu] = *found;
  const gchar* wanted[] = {"label", nullptr};
  // Parent 0 is the menu's root and depth 1 limits the reply to its direct children, so submenu
  // entries are not listed. `wanted` ends in null because "^as" requires it.
  GVariant* layout_reply = g_dbus_connection_call_sync(
      host_.connection(), owner.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, 1, wanted), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (!layout_reply) return {};
  GVariant* layout = g_variant_get_child_value(layout_reply, 1);
  std::vector<std::string> labels = entry_labels(layout);
  g_variant_unref(layout);
  g_variant_unref(layout_reply);
  return labels;
}

std::optional<std::string> FakeTrayWatcher::click(const std::string& label) {
  // Checked separately because first_menu returns nothing in both cases, and the caller should
  // learn which one it was.
  if (items().empty()) return "no item registered";
  auto found = first_menu();
  if (!found) return "the item has no Menu property";
  const std::string owner = found->first, menu = found->second;

  const gchar* wanted[] = {"label", nullptr};
  GVariant* layout_reply = g_dbus_connection_call_sync(
      host_.connection(), owner.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, 1, wanted), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (!layout_reply) return "the menu has no layout";
  GVariant* layout = g_variant_get_child_value(layout_reply, 1);
  const int id = find_entry(layout, label);
  g_variant_unref(layout);
  g_variant_unref(layout_reply);
  if (id < 0) return "no entry labelled " + label;

  GVariant* event_reply =
      g_dbus_connection_call_sync(host_.connection(), owner.c_str(), menu.c_str(), "com.canonical.dbusmenu",
                                  "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // A reply shows only that the item accepted the event; the entry's effect may come later, so
  // callers should wait for it.
  if (!event_reply) return "the click was refused";
  g_variant_unref(event_reply);
  return std::nullopt;
}

}  // namespace parlen::testing

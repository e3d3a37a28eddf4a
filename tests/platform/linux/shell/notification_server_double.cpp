/*
 * Answers the four calls of the desktop notification interface on the bus it is given and records
 * what each Notify carried. The host member exports the interface described by the XML and routes
 * calls through the static table to one handler, which gets the object back from its user data
 * pointer. The handler appends to the list and a test reads it, so both take the same mutex.
 */
#include "tests/platform/linux/shell/notification_server_double.h"

namespace parlen::testing {

namespace {

constexpr const char* kServerXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

}  // namespace

// The two null entries are the property getter and setter: the XML declares no properties.
const GDBusInterfaceVTable NotificationServerDouble::kVtable{
    &NotificationServerDouble::on_method, nullptr, nullptr, {}};

NotificationServerDouble::NotificationServerDouble(const std::string& bus_address)
    : host_(bus_address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kServerXml,
            &kVtable, this) {}

void NotificationServerDouble::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                         const gchar* method, GVariant* parameters,
                                         GDBusMethodInvocation* invocation, gpointer self) {
  auto* server = static_cast<NotificationServerDouble*>(self);
  const std::string name = method;
  if (name == "GetCapabilities") {
    // The null ends the array, which the ^as format needs to find its length.
    const gchar* capabilities[] = {"body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    // The &s format lends pointers into the parameters, so nothing is freed here; the strings are
    // copied into the record before the reply gives up the invocation.
    g_variant_get_child(parameters, 0, "&s", &app);
    g_variant_get_child(parameters, 2, "&s", &icon);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    guint32 id = 0;
    {
      std::lock_guard lock(server->mutex_);
      server->received_.push_back({app, icon, summary, body});
      // The size after the append serves as the id: the first notification gets 1, the second 2,
      // and none gets 0.
      id = static_cast<guint32>(server->received_.size());
    }
    // Replying after the append means a client that has its id is already in the list.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "double", "parlen", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

std::vector<ReceivedNotification> NotificationServerDouble::received() {
  // The copy is made under the lock, so the caller can walk it while further notifications arrive.
  std::lock_guard lock(mutex_);
  return received_;
}

}  // namespace parlen::testing

// The bus end speaks GApplication's own protocol (the running instance's claim is a
// GApplication, gapplication_instance.cpp): org.gtk.Application.CommandLine with the arguments
// as byte strings and the working directory as platform data, answered with the exit status.
// The call goes to the name's current owner by its unique name, never starting a service, so
// a start that finds no owner claims the name itself.

#include "platform/linux/single_instance/instance_forward.h"

#include <gio/gio.h>
#include <unistd.h>

#include <climits>

#include "platform/linux/single_instance/socket_transport.h"

namespace parlen::platform::single_instance {

namespace {

// The object path GApplication gives an application id: "/" and the id with "." as "/".
std::string application_object_path(const std::string& app_id) {
  std::string path = "/" + app_id;
  for (char& c : path)
    if (c == '.') c = '/';
  return path;
}

std::optional<std::string> name_owner(GDBusConnection* bus, const std::string& name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);  // NameHasOwner: no instance runs
    return std::nullopt;
  }
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string result = owner ? owner : "";
  g_variant_unref(reply);
  return result;
}

Result<std::optional<int>> forward_over_bus(GDBusConnection* bus, const std::string& app_id,
                                            const std::vector<std::string>& arguments) {
  const std::optional<std::string> owner = name_owner(bus, app_id);
  if (!owner || owner->empty()) return std::optional<int>();
  GVariantBuilder argv;
  g_variant_builder_init(&argv, G_VARIANT_TYPE("aay"));
  for (const std::string& argument : arguments)
    g_variant_builder_add_value(&argv, g_variant_new_bytestring(argument.c_str()));
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd)) g_variant_builder_add(&platform, "{sv}", "cwd", g_variant_new_bytestring(cwd));
  GError* error = nullptr;
  // No timeout of our own: the running instance answers once its main loop has taken the
  // request, as it did before this path existed (the bus's default of 25 s bounds a hung one).
  GVariant* reply = g_dbus_connection_call_sync(
      bus, owner->c_str(), application_object_path(app_id).c_str(), "org.gtk.Application", "CommandLine",
      g_variant_new("(oaaya{sv})", "/org/gtk/Application/CommandLine", &argv, &platform),
      G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
  if (!reply) {
    // The instance ended in between: this start becomes the instance. Any other failure (no
    // answer in time, say) leaves an instance that may still act on the request, which a start
    // of its own would then send a second time.
    const bool gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    const std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    if (gone) return std::optional<int>();
    return make_error("The running instance did not take the request: " + message);
  }
  gint32 status = 0;
  g_variant_get(reply, "(i)", &status);
  g_variant_unref(reply);
  return std::optional<int>(status);
}

}  // namespace

Result<std::optional<int>> forward_to_running_instance(const std::string& app_id,
                                                       const std::vector<std::string>& arguments) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    auto status = forward_over_bus(bus, app_id, arguments);
    g_object_unref(bus);
    return status;
  }
  g_clear_error(&error);
  auto path = instance_socket_path(app_id);
  if (!path) return std::optional<int>();  // the full start reports what is wrong with the folder
  auto address = socket_address(*path);
  if (!address) return std::optional<int>();
  return forward_over_socket(*address, arguments);
}

}  // namespace parlen::platform::single_instance

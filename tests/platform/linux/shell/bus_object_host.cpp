/*
 * Serves one D-Bus object from a main context of its own. The constructor connects, registers the
 * object and requests the name on the calling thread, then hands the context to a new thread whose
 * loop dispatches incoming calls. The destructor unwinds this: loop, thread, registration,
 * connection.
 */
#include "tests/platform/linux/shell/bus_object_host.h"

namespace parlen::testing {

BusObjectHost::BusObjectHost(const std::string& bus_address, const char* name, const char* path,
                             const char* interface_xml, const GDBusInterfaceVTable* vtable,
                             gpointer user_data) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // GDBus delivers an object's calls to the context that is thread-default at registration;
  // without this push they would wait for the caller's loop instead.
  g_main_context_push_thread_default(context_);
  bus_ = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus_) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
    // Registered before the name is requested, so a client that sees the name appear finds the
    // object there.
    object_ = g_dbus_connection_register_object(bus_, path, node->interfaces[0], vtable, user_data, nullptr,
                                                nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
      guint32 outcome = 0;
      g_variant_get(reply, "(u)", &outcome);
      // Flag 4 asks not to be queued: 1 means the name is now owned, while a name held elsewhere
      // gives 3 and leaves ready_ false.
      ready_ = outcome == 1;
      g_variant_unref(reply);
    }
  }
  g_main_context_pop_thread_default(context_);
  // Started even when the bus was not reached, since the destructor joins it unconditionally.
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

BusObjectHost::~BusObjectHost() {
  // Asked of the loop itself: a quit before the loop has started running would be lost.
  g_main_context_invoke(
      context_,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  if (bus_) {
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

}  // namespace parlen::testing

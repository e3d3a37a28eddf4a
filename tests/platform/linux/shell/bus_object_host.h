#pragma once
// One object of a desktop service double on the session's bus: its own connection, the object
// registered at `path` with `vtable`, and the well-known `name` owned, as the desktop's own
// service would own it. The calls to the object are served on a thread of its own.

#include <gio/gio.h>

#include <string>
#include <thread>

namespace parlen::testing {

class BusObjectHost {
 public:
  // `user_data` reaches the vtable's handlers; it must outlive this host.
  BusObjectHost(const std::string& bus_address, const char* name, const char* path, const char* interface_xml,
                const GDBusInterfaceVTable* vtable, gpointer user_data);
  ~BusObjectHost();
  BusObjectHost(const BusObjectHost&) = delete;
  BusObjectHost& operator=(const BusObjectHost&) = delete;

  // True once the name is owned.
  bool ready() const { return ready_; }
  // The host's connection, for calls the double makes itself (null when the bus was not reached).
  GDBusConnection* connection() const { return bus_; }

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  bool ready_ = false;
  std::thread thread_;
};

}  // namespace parlen::testing

#pragma once
// A notification server for desktop tests: owns org.freedesktop.Notifications on the session's
// bus, as a desktop's notification daemon does, and keeps each notification it is given. It says
// it reads markup in the body, as most servers do, so the texts it keeps are what the client
// sent for such a server. Its bus work runs on a thread of its own.

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/platform/linux/shell/bus_object_host.h"

namespace parlen::testing {

struct ReceivedNotification {
  std::string app_name;
  std::string icon;
  std::string summary;
  std::string body;
};

class NotificationServerDouble {
 public:
  explicit NotificationServerDouble(const std::string& bus_address);
  NotificationServerDouble(const NotificationServerDouble&) = delete;
  NotificationServerDouble& operator=(const NotificationServerDouble&) = delete;

  // True once the server's name is owned.
  bool ready() const { return host_.ready(); }
  std::vector<ReceivedNotification> received();

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static const GDBusInterfaceVTable kVtable;

  std::mutex mutex_;  // guards received_
  std::vector<ReceivedNotification> received_;
  // Last: its thread serves calls that use the members above, and ends before they go.
  BusObjectHost host_;
};

}  // namespace parlen::testing

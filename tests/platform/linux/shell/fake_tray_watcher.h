#pragma once
// A tray host for desktop tests: owns org.kde.StatusNotifierWatcher on the session's bus with a
// host registered, as a desktop panel does, records the items that register with it, and
// clicks an item's menu entries through the item's exported menu (com.canonical.dbusmenu), as
// a user does in the panel. Its bus work runs on a thread of its own.

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/platform/linux/shell/bus_object_host.h"

namespace parlen::testing {

class FakeTrayWatcher {
 public:
  explicit FakeTrayWatcher(const std::string& bus_address);
  FakeTrayWatcher(const FakeTrayWatcher&) = delete;
  FakeTrayWatcher& operator=(const FakeTrayWatcher&) = delete;

  // True once the watcher's name is owned.
  bool ready() const { return host_.ready(); }
  // "sender/path" of each registered item.
  std::vector<std::string> items();
  // Clicks the first top-level menu entry of the first registered item whose label is
  // `label`; the error text says what was missing.
  std::optional<std::string> click(const std::string& label);
  // The labels of the first registered item's top-level menu entries, as the panel shows them
  // (mnemonic marks and accelerator texts left out); empty when nothing is registered.
  std::vector<std::string> menu_labels();
  // A text property of the first registered item (org.kde.StatusNotifierItem), as a host
  // reads it; none when nothing is registered or the item has no such text.
  std::optional<std::string> item_text(const std::string& property);

 private:
  // The owner and path of the first item's menu; none when it has none.
  std::optional<std::pair<std::string, std::string>> first_menu();
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer self);
  static const GDBusInterfaceVTable kVtable;

  std::mutex mutex_;  // guards items_
  std::vector<std::string> items_;
  // Last: its thread serves calls that use the members above, and ends before they go.
  BusObjectHost host_;
};

}  // namespace parlen::testing

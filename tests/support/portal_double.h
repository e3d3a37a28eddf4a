#pragma once
// A stand-in for the desktop portal's global shortcuts, as KDE Plasma's portal offers them: it
// owns org.freedesktop.portal.Desktop on the session bus at `bus_address` and serves
// org.freedesktop.portal.GlobalShortcuts (CreateSession and BindShortcuts, each answered through
// a Request's Response signal). The test reads what was bound and presses and releases the bound
// shortcuts (the Activated and Deactivated signals), or changes a trigger as the user would in
// the desktop's settings (ShortcutsChanged). Runs a GLib main context on a thread of its own.

#include <memory>
#include <string>
#include <vector>

namespace parlen::testing_support {

struct BoundShortcut {
  std::string id;
  std::string description;
  std::string preferred_trigger;  // empty when the client proposed none
};

class PortalDouble {
 public:
  // Owns the portal's name on the bus; ok() tells whether that worked.
  explicit PortalDouble(const std::string& bus_address);
  ~PortalDouble();
  PortalDouble(const PortalDouble&) = delete;
  PortalDouble& operator=(const PortalDouble&) = delete;

  bool ok() const;
  int create_session_calls() const;
  int bind_calls() const;
  // The shortcuts of the last BindShortcuts, in the order the client sent them.
  std::vector<BoundShortcut> bound() const;

  // Signals of the bound session; false when nothing has been bound yet.
  bool activate(const std::string& id);
  bool deactivate(const std::string& id);
  bool change_trigger(const std::string& id, const std::string& trigger_description);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The desktop's text of a preferred trigger as the double assigns it: "CTRL+ALT+d" gives
// "Ctrl+Alt+D".
std::string describe_trigger(const std::string& preferred_trigger);

}  // namespace parlen::testing_support

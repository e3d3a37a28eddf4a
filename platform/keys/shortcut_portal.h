#pragma once
// The desktop portal's global shortcuts, the form system-wide shortcuts take in a Wayland
// session: the application names each shortcut by an id of its own and proposes a trigger; the
// desktop decides the trigger (it may ask the user, and the user may change it later in the
// desktop's settings) and reports each press and release by id.
//
// A portal may prompt the user at every bind, so one session binds every id once.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace parlen::platform::keys {

struct PortalShortcut {
  std::string id;
  std::string description;  // shown by the desktop beside the trigger
  // A binding text of ours ("ctrl+option+d"); the client writes it in the portal's own form.
  std::string preferred_trigger;
};

// What the desktop assigned: shortcut id -> the desktop's text of its trigger ("Ctrl+Alt+D").
// An id the desktop left without a trigger has an empty text.
using PortalTriggers = std::map<std::string, std::string>;

// Called on the portal client's own thread.
struct PortalCallbacks {
  std::function<void(const std::string& id, bool pressed)> activation;
  std::function<void(const PortalTriggers& triggers)> triggers_changed;
  // The session or the bind did not come about (refused, cancelled by the user, portal gone).
  std::function<void(const std::string& problem)> failure;
};

class ShortcutPortal {
 public:
  virtual ~ShortcutPortal() = default;
  // Before the first bind; the callbacks stay for the client's life.
  virtual void set_callbacks(PortalCallbacks callbacks) = 0;
  // Opens the session and binds the shortcuts in it. Returns once the request is under way;
  // the outcome arrives through the callbacks. A second bind is refused.
  virtual Status bind(std::vector<PortalShortcut> shortcuts) = 0;
  virtual PortalTriggers triggers() const = 0;
};

// How system-wide shortcuts reach this session: X key grabs (an X11 session), the desktop portal
// (a Wayland session whose desktop offers it), or not at all (a Wayland session without it,
// where only a shortcut bound in the desktop's own settings to the command line can start a
// dictation). The own keyboard hook watches X input, so it serves X11 sessions only.
enum class ShortcutProvider { KeyGrabs, Portal, None };

struct ShortcutSupport {
  ShortcutProvider provider = ShortcutProvider::KeyGrabs;
  bool own_hook_available() const { return provider == ShortcutProvider::KeyGrabs; }
};

}  // namespace parlen::platform::keys

#pragma once
// Bindings whose combination another client of the desktop already holds: the shell's
// shortcut service refuses it (X answers the grab with BadAccess), and nothing but other
// keys will make the binding work. The page names them in a toast and beside the binding's
// recorder; they are not secure input, which waits for the keyboard to be given back.
//
// Keyed by binding id: at any time a binding has at most one registration with the service
// (its own under the service back end, its secure-input shadow under the own hook).
// One mutex guards the list; the change event is sent after it is released.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "src/app/app_handle.h"

namespace parlen {

struct HeldShortcut {
  std::string binding_id;
  std::string shortcut;  // the refused combination, in the stored form ("option+space")
  bool operator==(const HeldShortcut&) const = default;
};

struct HeldShortcuts {
  std::mutex mutex;                               // guards by_binding
  std::map<std::string, std::string> by_binding;  // binding id -> refused combination
};

// The outcome of registering `shortcut` for `binding_id` with the shell's service: a refusal
// because another client holds the combination lists the binding, any other outcome takes it
// off the list. Sends "held-shortcuts-changed" when the list changed.
void note_service_registration(AppHandle& app, const std::string& binding_id, const std::string& shortcut,
                               const Status& outcome);
void forget_held_shortcut(AppHandle& app, const std::string& binding_id);
// The whole list at once, for a run that has decided every binding's registration.
void replace_held_shortcuts(AppHandle& app, std::map<std::string, std::string> by_binding);

// Ordered by binding id; empty when the state is not set up.
std::vector<HeldShortcut> held_shortcuts(AppHandle& app);
EventPayload serialize_held_shortcuts(const std::vector<HeldShortcut>& held);

}  // namespace parlen

#pragma once
// The shortcut actions behind the bindings, collected once in ACTION_MAP: the two dictation
// bindings start and stop a dictation, the cancel binding cancels, and the test binding logs.
// The map is built on first use (thread-safe) and never changes afterwards, so lookups from
// the coordinator thread and the keyboard back ends' threads need no lock.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/shortcut/shortcut_dispatch.h"

namespace parlen {

using ActionMap = std::unordered_map<std::string, std::shared_ptr<ShortcutAction>>;

ActionMap build_action_map();
const ActionMap& action_map();
// The action of a binding id, or null when the id has none.
std::shared_ptr<ShortcutAction> action_for(std::string_view binding_id);

// Calls cancel_current_operation on a press; the release does nothing.
class CancelAction : public ShortcutAction {
 public:
  void start(AppHandle& app, const std::string& binding_id, const std::string& hotkey) override;
  void stop(AppHandle& app, const std::string& binding_id, const std::string& hotkey) override;
};

// Writes one log line per press and per release.
class TestAction : public ShortcutAction {
 public:
  void start(AppHandle& app, const std::string& binding_id, const std::string& hotkey) override;
  void stop(AppHandle& app, const std::string& binding_id, const std::string& hotkey) override;
};

}  // namespace parlen

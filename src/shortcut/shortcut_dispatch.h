#pragma once
// Where the shortcut handler sends a binding's key events: the transcription coordinator
// for the two dictation bindings, a shortcut action for every other binding. The pipeline
// registers one ShortcutDispatch in the application's managed state once its coordinator
// runs; until then the dictation bindings' events are dropped with a warning.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/app/app_handle.h"
#include "src/settings/settings_types.h"
#include "src/transcription_coordinator/coordinator_input.h"

namespace parlen {

class ShortcutAction {
 public:
  virtual ~ShortcutAction() = default;
  virtual void start(AppHandle& app, const std::string& binding_id, const std::string& hotkey) = 0;
  virtual void stop(AppHandle& app, const std::string& binding_id, const std::string& hotkey) = 0;
};

struct ShortcutDispatch {
  // Queues one input on the coordinator's channel (empty: no coordinator yet).
  std::function<void(CoordinatorInput)> send_to_coordinator;
  // The action of a binding id, or null when the id has none.
  std::function<std::shared_ptr<ShortcutAction>(std::string_view binding_id)> action_for;
};

}  // namespace parlen

/*
 * Builds the table from binding ids to action objects and looks actions up in it. Both dictation
 * bindings use one class, told apart by the flag given to its constructor. Lookups hand out shared
 * pointers to the map's own instances, so a press and its release reach the same object.
 */
#include "src/actions/action_map.h"

#include "src/actions/transcribe_action.h"
#include "src/lib/desktop/cancel_operation.h"
#include "src/utils/log.h"

namespace parlen {

namespace {
constexpr const char* kTarget = "parlen_app_lib::actions";
constexpr const char* kAppName = "Parlen";
}  // namespace

ActionMap build_action_map() {
  ActionMap map;
  map.emplace("transcribe", std::make_shared<TranscribeAction>(false));
  map.emplace("transcribe_with_post_process", std::make_shared<TranscribeAction>(true));
  map.emplace("cancel", std::make_shared<CancelAction>());
  map.emplace("test", std::make_shared<TestAction>());
  return map;
}

const ActionMap& action_map() {
  static const ActionMap map = build_action_map();
  return map;
}

std::shared_ptr<ShortcutAction> action_for(std::string_view binding_id) {
  // The map is keyed by std::string, so the view is copied into one for the search; an unknown id
  // yields null, which callers must check.
  const ActionMap& map = action_map();
  auto it = map.find(std::string(binding_id));
  return it == map.end() ? nullptr : it->second;
}

void CancelAction::start(AppHandle& app, const std::string&, const std::string&) {
  cancel_current_operation(app);
}

void CancelAction::stop(AppHandle&, const std::string&, const std::string&) {}

void TestAction::start(AppHandle&, const std::string& binding_id, const std::string& hotkey) {
  LOG_INFO(kTarget, "Shortcut ID '{}': Started - {} (App: {})", binding_id, hotkey, kAppName);
}

void TestAction::stop(AppHandle&, const std::string& binding_id, const std::string& hotkey) {
  LOG_INFO(kTarget, "Shortcut ID '{}': Stopped - {} (App: {})", binding_id, hotkey, kAppName);
}

}  // namespace parlen

/*
 * Turns each key or text request into a readable line, stored with its time under one lock so that
 * both lists keep matching indexes. Key requests also advance a counter used to inject a failure;
 * text requests do not. The table layout stands apart and shares no state with the recorder.
 */
#include "platform/fake/input/recording_input.h"

#include <algorithm>

#include "platform/fake/locked_access.h"

namespace parlen::platform::input {
namespace {

std::string describe(const SimKey& key) {
  if (auto* code = std::get_if<KeyCode>(&key)) return std::to_string(*code);
  static const char* kNames[] = {"Control", "Shift", "Alt", "Meta", "Return", "Insert"};
  // Indexed by enumerator value, so the names must stay in the order of NamedKey.
  return kNames[static_cast<int>(std::get<NamedKey>(key))];
}

}  // namespace

Status RecordingInput::key(SimKey key, Direction direction) {
  static const char* kDirections[] = {"press", "release", "click"};
  std::string action = std::string(kDirections[static_cast<int>(direction)]) + " " + describe(key);
  {
    std::lock_guard lock(mutex_);
    // The counter advances even on failure, so only one operation is refused. The initial -1
    // matches none.
    if (operations_++ == fail_at_) return make_error("injection refused");
    actions_.push_back(action);
    action_times_.push_back(std::chrono::steady_clock::now());
  }
  // Called without mutex_, so the handler can read actions().
  if (on_action) on_action(action);
  return {};
}

Status RecordingInput::text(std::string_view utf8) {
  std::lock_guard lock(mutex_);
  actions_.push_back("text " + std::string(utf8));
  action_times_.push_back(std::chrono::steady_clock::now());
  return {};
}

std::vector<std::string> RecordingInput::actions() const {
  return fake::read_locked(mutex_, actions_);
}

std::vector<std::chrono::steady_clock::time_point> RecordingInput::action_times() const {
  return fake::read_locked(mutex_, action_times_);
}

void RecordingInput::clear() {
  std::lock_guard lock(mutex_);
  actions_.clear();
  action_times_.clear();
}

// After three key operations, index 1 sets fail_at_ to 4: the next one works and the one after
// fails.
void RecordingInput::fail_key_operation(int index) {
  std::lock_guard lock(mutex_);
  fail_at_ = operations_ + index;
}

Result<KeyCode> TableLayout::keycode_for(char32_t character) {
  auto it = keys_.find(character);
  if (it == keys_.end() || it->second.empty()) return make_error("no key of the layout yields the character");
  // With several candidates the lowest keycode wins, whatever their order in the table.
  return *std::min_element(it->second.begin(), it->second.end());
}

}  // namespace parlen::platform::input

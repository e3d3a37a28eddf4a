#pragma once
// A keyboard-input simulator that records what it is asked to do, and a layout that
// answers from a table.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/input/input_simulator.h"

namespace parlen::platform::input {

class RecordingInput : public InputSimulator {
 public:
  Status key(SimKey key, Direction direction) override;
  Status text(std::string_view utf8) override;

  // "press Control", "click 55", "release Shift", "text héllo".
  std::vector<std::string> actions() const;
  // When each of actions() was done, on this simulator's clock.
  std::vector<std::chrono::steady_clock::time_point> action_times() const;
  void clear();
  // The n-th key operation from now on fails (counting from 0).
  void fail_key_operation(int index);
  // Called after every key operation, e.g. to play the target that reads the clipboard.
  std::function<void(const std::string& action)> on_action;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> actions_;
  std::vector<std::chrono::steady_clock::time_point> action_times_;
  int fail_at_ = -1;
  int operations_ = 0;
};

class TableLayout : public KeyboardLayout {
 public:
  explicit TableLayout(std::map<char32_t, std::vector<KeyCode>> keys) : keys_(std::move(keys)) {}
  Result<KeyCode> keycode_for(char32_t character) override;

 private:
  std::map<char32_t, std::vector<KeyCode>> keys_;
};

}  // namespace parlen::platform::input

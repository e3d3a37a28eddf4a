#pragma once
// What the hotkey manager's tests share: reading its events up to a sentinel hotkey.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "keyhook/hotkey_manager.h"

namespace parlen::keyhook::hotkey_test {

// The events `manager` sent before the release of `sentinel`, a hotkey the test taps after
// what it fed: the sentinel's events follow the others through the same queue, so their
// arrival means everything before them has been matched. Fails the test when the release
// has not come within ten seconds.
inline std::vector<HotkeyEvent> events_before_sentinel(HotkeyManager& manager, HotkeyId sentinel) {
  std::vector<HotkeyEvent> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    while (auto event = manager.try_recv()) {
      if (event->id != sentinel)
        out.push_back(*event);
      else if (event->state == HotkeyState::Released)
        return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the sentinel hotkey never arrived";
  return out;
}

}  // namespace parlen::keyhook::hotkey_test

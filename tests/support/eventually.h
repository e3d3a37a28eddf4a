// Waiting, bounded, for what another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace parlen_test {

// Asks `condition` every 5 ms until it holds or `limit` has passed; its last answer. The
// limit only bounds a failing wait, so it is generous.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace parlen_test

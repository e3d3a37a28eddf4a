/*
 * Keeps one process-wide record of key listeners and the keys they saw, changed under a mutex and
 * handed out as a copy.
 */
#include "platform/linux/keys/key_delivery_watch.h"

#include <algorithm>
#include <mutex>

namespace parlen::platform::linux_x11 {
namespace {

// X key codes fit in eight bits, so 0 to 255 covers them.
constexpr size_t kKeycodes = 256;

struct State {
  std::mutex mutex;
  // Initialized by position, so the values must follow the field order of KeyDeliverySnapshot.
  KeyDeliverySnapshot now{0, {}, std::vector<bool>(kKeycodes, false), {}};
};

State& state() {
  static State instance;
  return instance;
}

}  // namespace

void KeyDeliveryWatch::full_stream_started() {
  std::lock_guard lock(state().mutex);
  ++state().now.full_streams;
}

void KeyDeliveryWatch::full_stream_stopped() {
  std::lock_guard lock(state().mutex);
  --state().now.full_streams;
}

void KeyDeliveryWatch::watch(WatchedCombination combination) {
  std::lock_guard lock(state().mutex);
  state().now.combinations.push_back(combination);
}

// Removes one matching element only: a combination watched twice stays listed until its second
// unwatch. An unknown one is ignored.
void KeyDeliveryWatch::unwatch(WatchedCombination combination) {
  std::lock_guard lock(state().mutex);
  auto& list = state().now.combinations;
  auto it = std::find_if(list.begin(), list.end(), [&](const WatchedCombination& watched) {
    return watched.keycode == combination.keycode && watched.mask == combination.mask;
  });
  if (it != list.end()) list.erase(it);
}

void KeyDeliveryWatch::delivered(unsigned keycode, bool press) {
  std::lock_guard lock(state().mutex);
  if (keycode < kKeycodes) state().now.delivered_down[keycode] = press;
  // A release clears the key's down flag but leaves this time alone.
  if (press) state().now.last_delivery = std::chrono::steady_clock::now();
}

KeyDeliverySnapshot KeyDeliveryWatch::snapshot() {
  std::lock_guard lock(state().mutex);
  return state().now;
}

}  // namespace parlen::platform::linux_x11

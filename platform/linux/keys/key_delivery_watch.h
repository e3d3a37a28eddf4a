#pragma once
// What our keyboard listeners were given, for the secure-input probe. X11 cannot be asked
// whether another client holds the keyboard without grabbing it ourselves (which would take
// the user's keys), so the probe compares the keys the server says are down with the keys
// our listeners saw go down: a key held that none of them saw was kept from us.
//
// The record stream sees every key, also during another client's grab; the shell's
// shortcut service sees only the combinations it grabbed. Both report here.
//
// Threads: any; one mutex guards the whole state.

#include <chrono>
#include <cstdint>
#include <vector>

namespace parlen::platform::linux_x11 {

struct WatchedCombination {
  unsigned keycode = 0;
  unsigned mask = 0;  // the X modifier bits that must be held, lock bits aside
};

struct KeyDeliverySnapshot {
  int full_streams = 0;  // running listeners that see every key
  std::vector<WatchedCombination> combinations;
  std::vector<bool> delivered_down;  // by keycode: a listener saw its press and no release yet
  std::chrono::steady_clock::time_point last_delivery{};  // the latest press any listener saw
};

class KeyDeliveryWatch {
 public:
  static void full_stream_started();
  static void full_stream_stopped();
  static void watch(WatchedCombination combination);
  static void unwatch(WatchedCombination combination);
  // A listener saw `keycode` go down or up.
  static void delivered(unsigned keycode, bool press);
  static KeyDeliverySnapshot snapshot();
};

}  // namespace parlen::platform::linux_x11

#pragma once
// The key combinations this process's own hook holds with passive grabs. The shell's
// shortcut service consults it: X refuses (BadAccess) a second grab of a combination, also
// one held by another connection of this same process, and such a combination is already
// served by the hook.

#include <mutex>
#include <set>
#include <utility>

namespace parlen::platform::linux_x11 {

class OwnKeyGrabs {
 public:
  using Grab = std::pair<unsigned, unsigned>;  // keycode, modifier mask (without lock bits)

  static void add(Grab grab) {
    std::lock_guard lock(mutex());
    grabs().insert(grab);
  }
  static void remove(Grab grab) {
    std::lock_guard lock(mutex());
    if (auto it = grabs().find(grab); it != grabs().end()) grabs().erase(it);
  }
  static bool held(Grab grab) {
    std::lock_guard lock(mutex());
    return grabs().contains(grab);
  }

 private:
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  static std::multiset<Grab>& grabs() {
    static std::multiset<Grab> instance;
    return instance;
  }
};

}  // namespace parlen::platform::linux_x11

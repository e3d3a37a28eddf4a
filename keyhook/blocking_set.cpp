/*
 * Holds the hotkeys in a hash set and tests a key with its held modifiers against each of them in
 * turn. A change is made under mutex_, which is released before notify hands the watcher a fresh
 * copy of the whole set.
 */
#include "keyhook/blocking_set.h"

namespace parlen::keyhook {

void BlockingSet::insert(const Hotkey& hotkey) {
  {
    std::lock_guard lock(mutex_);
    hotkeys_.insert(hotkey);
  }
  notify();
}

void BlockingSet::erase(const Hotkey& hotkey) {
  {
    std::lock_guard lock(mutex_);
    hotkeys_.erase(hotkey);
  }
  notify();
}

bool BlockingSet::blocks(std::optional<Key> key, Modifiers held) const {
  std::lock_guard lock(mutex_);
  for (const Hotkey& hotkey : hotkeys_)
    if (hotkey.key == key && modifiers_match(hotkey.modifiers, held)) return true;
  // An empty set ends up here, so nothing is blocked.
  return false;
}

std::vector<Hotkey> BlockingSet::hotkeys() const {
  std::lock_guard lock(mutex_);
  return {hotkeys_.begin(), hotkeys_.end()};
}

void BlockingSet::watch(Watcher watcher) {
  std::lock_guard lock(watcher_mutex_);
  watcher_ = std::move(watcher);
  if (watcher_) watcher_(hotkeys());
}

void BlockingSet::notify() {
  std::lock_guard lock(watcher_mutex_);
  // The copy is taken while watcher_mutex_ is held, so when two threads change the set at once, a
  // later watcher call never carries an older set than an earlier one.
  if (watcher_) watcher_(hotkeys());
}

}  // namespace parlen::keyhook

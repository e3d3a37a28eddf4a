#pragma once
// The hotkeys whose events the tap consumes, shared by a hotkey manager (which changes it)
// and its tap (which consults it for every key event). A source that must arrange its
// consuming ahead of the events (X11 grabs) watches the changes.
//
// Locks: the set's own mutex is innermost; the change watcher is called after it has
// been released, on the thread that made the change.

#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "keyhook/hotkey.h"

namespace parlen::keyhook {

class BlockingSet {
 public:
  using Watcher = std::function<void(const std::vector<Hotkey>& hotkeys)>;

  void insert(const Hotkey& hotkey);
  void erase(const Hotkey& hotkey);
  // Whether a hotkey with exactly this key (both none for a modifier press) has modifiers
  // that the held ones satisfy.
  bool blocks(std::optional<Key> key, Modifiers held) const;
  std::vector<Hotkey> hotkeys() const;

  // Called with the whole set after every change, and once at once with the current set.
  void watch(Watcher watcher);

 private:
  void notify();

  mutable std::mutex mutex_;  // guards hotkeys_
  std::unordered_set<Hotkey> hotkeys_;
  std::mutex watcher_mutex_;  // guards watcher_; taken before mutex_, never inside it
  Watcher watcher_;
};

}  // namespace parlen::keyhook

#pragma once
// The library's two public objects. A HotkeyManager keeps registered hotkeys, turns the
// raw event stream of its own tap into Pressed and Released events of those hotkeys, and
// makes the tap consume their keys. A KeyboardListener is a bare tap: every raw event,
// nothing consumed.
//
// Threads per manager: the owner's thread (create, register, unregister, try_recv,
// destroy), the processing thread (matching) and the tap's source thread. Locks: the
// manager state before the blocking set; the tap state before the blocking set.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "keyhook/event_tap.h"
#include "keyhook/hotkey.h"

namespace parlen::keyhook {

enum class HotkeyState { Pressed, Released };

struct HotkeyEvent {
  HotkeyId id;
  HotkeyState state = HotkeyState::Pressed;
  bool operator==(const HotkeyEvent&) const = default;
};

struct HotkeyManagerState {
  std::unordered_map<HotkeyId, Hotkey> registered;
  std::unordered_set<HotkeyId> active;  // pressed and not yet released
  uint32_t next_id = 0;                 // ids are never reused within one manager
};

class HotkeyManager {
 public:
  static HotkeyResult<std::unique_ptr<HotkeyManager>> create(const RawEventSourceFactory& make_source);
  ~HotkeyManager();
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  HotkeyResult<HotkeyId> register_hotkey(const Hotkey& hotkey);
  HotkeyResult<void> unregister(HotkeyId id);
  // The oldest waiting event, or none; never blocks.
  std::optional<HotkeyEvent> try_recv();

 private:
  HotkeyManager() = default;
  static void process(std::unique_ptr<EventTap> tap, std::shared_ptr<EventChannel<HotkeyEvent>> out,
                      std::shared_ptr<std::mutex> state_mutex, std::shared_ptr<HotkeyManagerState> state,
                      std::shared_ptr<std::atomic<bool>> running);

  std::shared_ptr<EventChannel<HotkeyEvent>> events_;
  std::shared_ptr<std::mutex> state_mutex_;  // guards *state_
  std::shared_ptr<HotkeyManagerState> state_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<BlockingSet> blocking_;
  std::thread processing_;
};

// Matching of one raw event against the registered hotkeys: the events it fires, with
// `active` updated. Holds no lock; the caller holds the state lock.
std::vector<HotkeyEvent> match_key_event(HotkeyManagerState& state, const KeyEvent& event);

class KeyboardListener {
 public:
  static HotkeyResult<std::unique_ptr<KeyboardListener>> create(const RawEventSourceFactory& make_source);
  // The oldest waiting raw event, or none; never blocks (none forever once the tap ended).
  std::optional<KeyEvent> try_recv() { return tap_->events().try_recv(); }

 private:
  explicit KeyboardListener(std::unique_ptr<EventTap> tap) : tap_(std::move(tap)) {}
  std::unique_ptr<EventTap> tap_;
};

}  // namespace parlen::keyhook

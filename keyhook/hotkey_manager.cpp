/*
 * Runs a tap's raw events through the registered hotkeys on a processing thread and queues the
 * resulting events for the owner. Registration changes two things under the state lock: the table
 * that match_key_event reads and the blocking set that the tap consults. The processing thread
 * owns the tap and shares the rest through shared pointers, so it never touches the manager object
 * itself. KeyboardListener skips all of this and wraps a tap directly.
 */
#include "keyhook/hotkey_manager.h"

#include <chrono>

namespace parlen::keyhook {

HotkeyResult<std::unique_ptr<HotkeyManager>> HotkeyManager::create(const RawEventSourceFactory& make_source) {
  auto blocking = std::make_shared<BlockingSet>();
  auto tap = spawn_event_tap_thread(make_source, blocking);
  if (!tap) return std::move(tap).take_error();

  std::unique_ptr<HotkeyManager> manager(new HotkeyManager());
  manager->events_ = std::make_shared<EventChannel<HotkeyEvent>>();
  manager->state_mutex_ = std::make_shared<std::mutex>();
  manager->state_ = std::make_shared<HotkeyManagerState>();
  manager->running_ = std::make_shared<std::atomic<bool>>(true);
  manager->blocking_ = blocking;
  // Started last, once everything the thread uses exists.
  manager->processing_ = std::thread(&HotkeyManager::process, std::move(tap).value(), manager->events_,
                                     manager->state_mutex_, manager->state_, manager->running_);
  return manager;
}

HotkeyManager::~HotkeyManager() {
  running_->store(false);
  // The join can take up to one wait of process, plus the teardown of the tap that happens on that
  // thread.
  if (processing_.joinable()) processing_.join();
  events_->close_receiver();
}

HotkeyResult<HotkeyId> HotkeyManager::register_hotkey(const Hotkey& hotkey) {
  std::lock_guard lock(*state_mutex_);
  // Hotkeys are compared by exact bits: CMD and CMD_LEFT count as different and can both be
  // registered, and one key press can then fire both.
  for (const auto& [id, existing] : state_->registered)
    if (existing == hotkey)
      return hotkey_error(HotkeyErrorKind::AlreadyRegistered,
                          to_string(hotkey) + " (id: " + to_string(id) + ")");
  HotkeyId id{state_->next_id++};
  state_->registered.emplace(id, hotkey);
  // Still under the state lock, so the table and the blocking set change together with respect to
  // other registrations.
  blocking_->insert(hotkey);
  return id;
}

HotkeyResult<void> HotkeyManager::unregister(HotkeyId id) {
  std::lock_guard lock(*state_mutex_);
  auto it = state_->registered.find(id);
  if (it == state_->registered.end()) return hotkey_error(HotkeyErrorKind::HotkeyNotFound, to_string(id));
  // Copied first, because erasing the entry invalidates the iterator and the blocking set still
  // needs the hotkey. Equal hotkeys cannot be registered twice, so no other id loses its blocking.
  Hotkey removed = it->second;
  state_->registered.erase(it);
  blocking_->erase(removed);
  // A hotkey unregistered while held gets no Released event: `active` keeps the id, and
  // ids are never reused.
  return {};
}

std::optional<HotkeyEvent> HotkeyManager::try_recv() {
  return events_->try_recv();
}

std::vector<HotkeyEvent> match_key_event(HotkeyManagerState& state, const KeyEvent& event) {
  std::vector<HotkeyEvent> fired;
  for (const auto& [id, hotkey] : state.registered) {
    if (event.is_key_down) {
      // Auto-repeat sends further key-down events; an id that is already active does not fire
      // Pressed again.
      if (state.active.contains(id)) continue;
      if (hotkey.key != event.key || !modifiers_match(hotkey.modifiers, event.modifiers)) continue;
      state.active.insert(id);
      fired.push_back({id, HotkeyState::Pressed});
    } else {
      if (!state.active.contains(id)) continue;
      // A key release ends the hotkey whatever modifiers are held; a modifier release ends it once
      // the rest no longer match. For Cmd+Space, letting go of Cmd first fires Released, and the
      // later Space release finds the id inactive and fires nothing.
      bool released =
          event.key ? hotkey.key == event.key : !modifiers_match(hotkey.modifiers, event.modifiers);
      if (!released) continue;
      state.active.erase(id);
      fired.push_back({id, HotkeyState::Released});
    }
  }
  return fired;
}

void HotkeyManager::process(std::unique_ptr<EventTap> tap, std::shared_ptr<EventChannel<HotkeyEvent>> out,
                            std::shared_ptr<std::mutex> state_mutex,
                            std::shared_ptr<HotkeyManagerState> state,
                            std::shared_ptr<std::atomic<bool>> running) {
  // The wait is bounded only so that a cleared running flag is noticed within 100 ms.
  constexpr auto kWait = std::chrono::milliseconds(100);
  while (running->load()) {
    std::optional<KeyEvent> event;
    auto waited = tap->events().recv_until(std::chrono::steady_clock::now() + kWait, event);
    if (waited == EventChannel<KeyEvent>::Wait::Closed) break;
    if (waited == EventChannel<KeyEvent>::Wait::Timeout) continue;

    // Held through matching and sending, so a hotkey cannot be registered or removed halfway
    // through an event.
    std::lock_guard lock(*state_mutex);
    bool receiver_gone = false;
    for (const HotkeyEvent& fired : match_key_event(*state, *event))
      if (!out->send(fired)) receiver_gone = true;
    if (receiver_gone) break;
  }
  // Events already queued can still be received after this.
  out->close_sender();
  tap.reset();
}

HotkeyResult<std::unique_ptr<KeyboardListener>> KeyboardListener::create(
    const RawEventSourceFactory& make_source) {
  // With a null blocking set the tap installs no watcher.
  auto tap = spawn_event_tap_thread(make_source, nullptr);
  if (!tap) return std::move(tap).take_error();
  return std::unique_ptr<KeyboardListener>(new KeyboardListener(std::move(tap).value()));
}

}  // namespace parlen::keyhook

/*
 * Keeps handler ids by window and event, plus deliveries that wait for a first listener. listen
 * and deliver_once_heard both touch the table and the waiting list under one lock, so a delivery
 * cannot slip between them and wait beside a listener that already exists.
 */
#include "src/lib/bridge/event_listeners.h"

namespace parlen {

void EventListeners::listen(std::string_view window, std::string_view event, uint64_t handler) {
  std::vector<Delivery> due;
  {
    std::lock_guard lock(mutex_);
    by_window_[std::string(window)][std::string(event)].insert(handler);
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->first == event) {
        due.push_back(std::move(it->second));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
  const std::string target(window);
  // Run without the lock, as std::mutex is not recursive and a delivery may call back into this
  // object.
  for (const Delivery& delivery : due) delivery(target);
}

void EventListeners::deliver_once_heard(std::string_view event, Delivery delivery) {
  std::string target;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [window, events] : by_window_) {
      if (events.contains(event)) {
        // Windows are visited in name order, so the first name wins when several listen.
        target = window;
        break;
      }
    }
    if (target.empty()) {
      held_.emplace_back(std::string(event), std::move(delivery));
      return;
    }
  }
  delivery(target);
}

void EventListeners::unlisten(std::string_view window, std::string_view event, uint64_t handler) {
  std::lock_guard lock(mutex_);
  auto window_it = by_window_.find(window);
  if (window_it == by_window_.end()) return;
  auto event_it = window_it->second.find(event);
  if (event_it == window_it->second.end()) return;
  event_it->second.erase(handler);
  // An empty set must go, because listens and deliver_once_heard take the mere presence of the
  // event as a listener.
  if (event_it->second.empty()) window_it->second.erase(event_it);
}

void EventListeners::forget_window(std::string_view window) {
  std::lock_guard lock(mutex_);
  // Held deliveries stay, as they are tied to an event and not to a window.
  if (auto it = by_window_.find(window); it != by_window_.end()) by_window_.erase(it);
}

bool EventListeners::listens(std::string_view window, std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto window_it = by_window_.find(window);
  return window_it != by_window_.end() && window_it->second.contains(event);
}

}  // namespace parlen

#include "src/lib/bridge/event_listeners.h"

namespace parlen {

void EventListeners::listen(std::string_view window, std::string_view event, uint64_t handler) {
  std::lock_guard lock(mutex_);
  by_window_[std::string(window)][std::string(event)].insert(handler);
}

void EventListeners::unlisten(std::string_view window, std::string_view event, uint64_t handler) {
  std::lock_guard lock(mutex_);
  auto window_it = by_window_.find(window);
  if (window_it == by_window_.end()) return;
  auto event_it = window_it->second.find(event);
  if (event_it == window_it->second.end()) return;
  event_it->second.erase(handler);
  if (event_it->second.empty()) window_it->second.erase(event_it);
}

void EventListeners::forget_window(std::string_view window) {
  std::lock_guard lock(mutex_);
  if (auto it = by_window_.find(window); it != by_window_.end()) by_window_.erase(it);
}

bool EventListeners::listens(std::string_view window, std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto window_it = by_window_.find(window);
  return window_it != by_window_.end() && window_it->second.contains(event);
}

}  // namespace parlen

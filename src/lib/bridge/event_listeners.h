#pragma once
// Which page listens to which event, per window, as the pages subscribe through
// "plugin:event|listen". Events are delivered only to windows with a listener, so a record
// of the log forwarding does not wake a page that ignores it. A page that loads again starts
// with no listener.
//
// An event that must not be missed by a page still loading (a notice from the start) is held
// until a page subscribes to it, then handed to that page alone, once.
//
// Threads: any; one mutex guards the table and the held deliveries. Deliveries run after it
// is released.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlen {

class EventListeners {
 public:
  using Delivery = std::function<void(const std::string& window)>;

  void listen(std::string_view window, std::string_view event, uint64_t handler);
  void unlisten(std::string_view window, std::string_view event, uint64_t handler);
  void forget_window(std::string_view window);
  bool listens(std::string_view window, std::string_view event) const;
  // Calls `delivery` with a window that listens to `event` now, or with the first one that
  // subscribes to it later.
  void deliver_once_heard(std::string_view event, Delivery delivery);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::set<uint64_t>, std::less<>>, std::less<>> by_window_;
  std::vector<std::pair<std::string, Delivery>> held_;
};

}  // namespace parlen

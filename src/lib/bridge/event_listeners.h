#pragma once
// Which page listens to which event, per window, as the pages subscribe through
// "plugin:event|listen". Events are delivered only to windows with a listener, so a record
// of the log forwarding does not wake a page that ignores it. A page that loads again starts
// with no listener.
//
// Threads: any; one mutex guards the table.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace parlen {

class EventListeners {
 public:
  void listen(std::string_view window, std::string_view event, uint64_t handler);
  void unlisten(std::string_view window, std::string_view event, uint64_t handler);
  void forget_window(std::string_view window);
  bool listens(std::string_view window, std::string_view event) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::set<uint64_t>, std::less<>>, std::less<>> by_window_;
};

}  // namespace parlen

#pragma once
// Desktop notifications: a short message the desktop shows outside the application's windows,
// for what the user must learn while no window of ours is on screen. platform/linux sends it
// to the session's notification server; platform/fake records it.

#include <string>

#include "base/result.h"

namespace parlen::platform::notifications {

struct Notification {
  std::string title;  // one line
  std::string body;   // plain text, line breaks kept; may be empty
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Hands the notification to the desktop and waits (a bounded wait) for it to be taken. Any
  // thread; it may block, so never the main loop's.
  virtual Status notify(const Notification& notification) = 0;
};

}  // namespace parlen::platform::notifications

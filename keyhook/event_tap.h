#pragma once
// An event tap: a raw-event source of its own, the platform-neutral tap logic on the
// source's thread, and the channel of KeyEvents that consumers poll.
//
// Threads: the source's thread calls the tap logic; the owner polls events() from its
// own thread. Dropping the tap stops and joins the source's thread.

#include <memory>

#include "keyhook/blocking_set.h"
#include "keyhook/event_channel.h"
#include "keyhook/key_event.h"
#include "keyhook/raw_event_source.h"
#include "keyhook/tap_core.h"

namespace parlen::keyhook {

class EventTap {
 public:
  ~EventTap();
  EventTap(const EventTap&) = delete;
  EventTap& operator=(const EventTap&) = delete;

  EventChannel<KeyEvent>& events() { return *events_; }

 private:
  friend HotkeyResult<std::unique_ptr<EventTap>> spawn_event_tap_thread(const RawEventSourceFactory&,
                                                                        std::shared_ptr<BlockingSet>);
  EventTap() = default;

  std::shared_ptr<EventChannel<KeyEvent>> events_;
  std::shared_ptr<BlockingSet> blocking_;
  std::unique_ptr<TapCore> core_;
  std::unique_ptr<RawEventSource> source_;
};

// Starts a tap with a fresh source; `blocking` is null for a tap that consumes nothing.
// Returns once the source watches, or with the reason it could not.
HotkeyResult<std::unique_ptr<EventTap>> spawn_event_tap_thread(const RawEventSourceFactory& make_source,
                                                               std::shared_ptr<BlockingSet> blocking);

}  // namespace parlen::keyhook

#pragma once
// Where a tap's raw events come from: the platform's watcher of the session's keyboard and
// mouse buttons (X11 on Linux), or a scripted source in tests. The tap logic above it is
// the same on every platform.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "keyhook/hotkey.h"
#include "keyhook/raw_event.h"

namespace parlen::keyhook {

// The tap side, called on the source's own thread.
class RawEventSink {
 public:
  virtual ~RawEventSink() = default;
  // One raw event; returns whether it is to be consumed (kept from the focused application).
  virtual bool on_raw_event(const RawEvent& event) = 0;
  // The consuming rule alone, for a source that decides before the event is watched: a
  // key (none: a modifier press) pressed while `held` is down.
  virtual bool should_swallow(std::optional<Key> key, Modifiers held) = 0;
  // The source stopped on its own (its connection was lost); no event follows.
  virtual void on_source_ended() = 0;
};

class RawEventSource {
 public:
  virtual ~RawEventSource() = default;
  // Starts watching on the source's own thread and returns once it watches, or with the
  // reason it could not (an EventTapCreation error).
  virtual HotkeyResult<void> start(RawEventSink& sink) = 0;
  // Stops watching and joins the source's thread; the sink is not called afterwards.
  virtual void stop() = 0;
  // The hotkeys to consume changed. A source that cannot consume per event arranges it
  // here (grabs) and returns once that is in place.
  virtual void set_consumed(const std::vector<Hotkey>& /*hotkeys*/) {}
};

// Makes a fresh source for each tap (a listener and a manager each own one).
using RawEventSourceFactory = std::function<HotkeyResult<std::unique_ptr<RawEventSource>>()>;

}  // namespace parlen::keyhook

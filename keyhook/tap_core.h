#pragma once
// The tap's logic, the same on every platform: turns raw events into KeyEvents, keeps the
// left/right state of every modifier (corrected from the flags the system reports with
// each event), applies the consuming rule of the blocking set, and sends the events on.
//
// Threads: handle() runs on the source's thread; should_swallow() may run on any thread.
// Locks: state_mutex_ is held for the whole handling of one event, including the send and
// the blocking-set lookup (tap state before blocking set).

#include <memory>
#include <mutex>

#include "keyhook/blocking_set.h"
#include "keyhook/event_channel.h"
#include "keyhook/key_event.h"
#include "keyhook/raw_event_source.h"

namespace parlen::keyhook {

class TapCore : public RawEventSink {
 public:
  // `blocking` is null for a plain listener, which consumes nothing.
  TapCore(std::shared_ptr<EventChannel<KeyEvent>> events, std::shared_ptr<BlockingSet> blocking);

  bool on_raw_event(const RawEvent& event) override;
  bool should_swallow(std::optional<Key> key, Modifiers held) override;
  void on_source_ended() override;

  Modifiers tracked_modifiers() const;

 private:
  // Corrects the side bits from the families the flags say are held; Fn is left alone.
  void resync_locked(uint64_t flags);
  Modifiers reported_locked(uint64_t flags) const;
  bool handle_flags_changed_locked(const RawEvent& event);
  void send_locked(KeyEvent event);

  std::shared_ptr<EventChannel<KeyEvent>> events_;
  std::shared_ptr<BlockingSet> blocking_;
  mutable std::mutex state_mutex_;  // guards modifiers_
  Modifiers modifiers_;
};

}  // namespace parlen::keyhook

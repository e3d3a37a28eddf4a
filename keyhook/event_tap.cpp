/*
 * Builds a tap around a newly made source, starts it, and takes it down again in a fixed order.
 */
#include "keyhook/event_tap.h"

namespace parlen::keyhook {

HotkeyResult<std::unique_ptr<EventTap>> spawn_event_tap_thread(const RawEventSourceFactory& make_source,
                                                               std::shared_ptr<BlockingSet> blocking) {
  auto source = make_source();
  if (!source) return std::move(source).take_error();

  std::unique_ptr<EventTap> tap(new EventTap());
  tap->events_ = std::make_shared<EventChannel<KeyEvent>>();
  tap->blocking_ = blocking;
  tap->core_ = std::make_unique<TapCore>(tap->events_, blocking);
  tap->source_ = std::move(source).value();
  if (auto started = tap->source_->start(*tap->core_); !started) return std::move(started).take_error();
  if (blocking) {
    RawEventSource* raw = tap->source_.get();
    // The lambda is installed only after a successful start, and watch runs it at once, so hotkeys
    // already in the set reach the source too.
    blocking->watch([raw](const std::vector<Hotkey>& hotkeys) { raw->set_consumed(hotkeys); });
  }
  return tap;
}

EventTap::~EventTap() {
  // This waits for a watcher call in progress and then drops the lambda, whose raw pointer would
  // otherwise outlive source_.
  if (blocking_) blocking_->watch(nullptr);
  if (source_) source_->stop();
  if (events_) events_->close_sender();
}

}  // namespace parlen::keyhook

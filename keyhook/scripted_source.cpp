/*
 * Feeds hand-made events to taps in place of a device. The factory makes ScriptedSource objects
 * that share one ScriptedKeyboard; start() adds a tap's sink to the shared list and stop() takes
 * it out. feed() copies that list and end_all() empties it under the mutex, and both call the
 * sinks only after releasing it.
 */
#include "keyhook/scripted_source.h"

#include <algorithm>

namespace parlen::keyhook {

class ScriptedSource : public RawEventSource {
 public:
  explicit ScriptedSource(std::shared_ptr<ScriptedKeyboard> keyboard) : keyboard_(std::move(keyboard)) {}
  // Stopping twice is harmless: sink_ is null after the first time, and null is not in the list.
  ~ScriptedSource() override { stop(); }

  HotkeyResult<void> start(RawEventSink& sink) override {
    std::lock_guard lock(keyboard_->mutex_);
    if (keyboard_->next_start_error_) {
      HotkeyError error = std::move(*keyboard_->next_start_error_);
      // Makes the failure one-shot; the moved-from optional would otherwise still count as set and
      // fail the next start too.
      keyboard_->next_start_error_.reset();
      return error;
    }
    sink_ = &sink;
    keyboard_->sinks_.push_back(sink_);
    return {};
  }

  void stop() override {
    std::lock_guard lock(keyboard_->mutex_);
    std::erase(keyboard_->sinks_, sink_);
    sink_ = nullptr;
  }

  void set_consumed(const std::vector<Hotkey>& hotkeys) override {
    std::lock_guard lock(keyboard_->mutex_);
    keyboard_->consumed_ = hotkeys;
  }

 private:
  std::shared_ptr<ScriptedKeyboard> keyboard_;
  RawEventSink* sink_ = nullptr;
};

std::shared_ptr<ScriptedKeyboard> ScriptedKeyboard::create() {
  return std::shared_ptr<ScriptedKeyboard>(new ScriptedKeyboard());
}

RawEventSourceFactory ScriptedKeyboard::factory() {
  // A stored factory does not keep the keyboard alive, but a source made by it does.
  std::weak_ptr<ScriptedKeyboard> weak = weak_from_this();
  return [weak]() -> HotkeyResult<std::unique_ptr<RawEventSource>> {
    auto keyboard = weak.lock();
    if (!keyboard) return hotkey_error(HotkeyErrorKind::EventTapCreation, "scripted keyboard is gone");
    return std::unique_ptr<RawEventSource>(new ScriptedSource(keyboard));
  };
}

bool ScriptedKeyboard::feed(const RawEvent& event) {
  // Sinks are called without the lock, as a real source calls from its own thread; a tap
  // is stopped (and its sink removed) only by its owner, never by a test feeding it.
  std::vector<RawEventSink*> sinks;
  {
    std::lock_guard lock(mutex_);
    sinks = sinks_;
  }
  bool consumed = false;
  // The call stands left of || so that a sink still sees the event after an earlier one consumed
  // it.
  for (RawEventSink* sink : sinks) consumed = sink->on_raw_event(event) || consumed;
  return consumed;
}

void ScriptedKeyboard::end_all() {
  std::vector<RawEventSink*> sinks;
  {
    std::lock_guard lock(mutex_);
    // Ended sinks leave the list before they are told, so a later feed() does not reach them.
    sinks.swap(sinks_);
  }
  for (RawEventSink* sink : sinks) sink->on_source_ended();
}

void ScriptedKeyboard::fail_next_start(HotkeyError error) {
  std::lock_guard lock(mutex_);
  next_start_error_ = std::move(error);
}

size_t ScriptedKeyboard::running_sources() const {
  std::lock_guard lock(mutex_);
  return sinks_.size();
}

std::vector<Hotkey> ScriptedKeyboard::consumed() const {
  std::lock_guard lock(mutex_);
  return consumed_;
}

// Pass the flags of the modifiers held: with flags 0, TapCore drops the sides it tracked, so
// Control pressed earlier vanishes from this event unless kFlagControl is given.
RawEvent ScriptedKeyboard::key(Key key, bool down, uint64_t flags) {
  RawEvent event;
  event.type = down ? RawEventType::KeyDown : RawEventType::KeyUp;
  event.key = key;
  event.flags = flags;
  return event;
}

RawEvent ScriptedKeyboard::modifier(Modifiers side, bool down, uint64_t flags) {
  RawEvent event;
  event.type = RawEventType::FlagsChanged;
  event.modifier = side;
  event.modifier_down = down;
  event.flags = flags;
  return event;
}

}  // namespace parlen::keyhook

#pragma once
// A raw-event source driven by a script instead of a keyboard, for tests and headless
// runs. One ScriptedKeyboard stands for the session: every tap started from its factory
// sees every event fed to it, on the feeding thread.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "keyhook/raw_event_source.h"

namespace parlen::keyhook {

class ScriptedKeyboard : public std::enable_shared_from_this<ScriptedKeyboard> {
 public:
  static std::shared_ptr<ScriptedKeyboard> create();

  RawEventSourceFactory factory();
  // Feeds one event to every running tap; true when any of them consumed it.
  bool feed(const RawEvent& event);
  // Every running source stops as if its connection was lost.
  void end_all();
  // The next source fails to start with this error.
  void fail_next_start(HotkeyError error);
  size_t running_sources() const;
  // What the last source that was told consumes.
  std::vector<Hotkey> consumed() const;

  // Shorthands for common events.
  static RawEvent key(Key key, bool down, uint64_t flags = 0);
  static RawEvent modifier(Modifiers side, bool down, uint64_t flags = 0);

 private:
  friend class ScriptedSource;
  mutable std::mutex mutex_;  // guards everything below; never held while a sink runs
  std::vector<RawEventSink*> sinks_;
  std::optional<HotkeyError> next_start_error_;
  std::vector<Hotkey> consumed_;
};

}  // namespace parlen::keyhook

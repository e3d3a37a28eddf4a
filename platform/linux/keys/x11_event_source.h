#pragma once
// The keyboard hook's raw events on an X11 session. XRecord watches every key and mouse
// button of the session; registered combinations are consumed with passive key grabs
// (every Caps/Num/Scroll Lock variant) in synchronous mode, so each grabbed press is held
// until the tap's rule has decided whether the focused application gets it (replayed) or
// not (consumed). Side-specific and modifier-only hotkeys need that per-event decision,
// since X grabs know no sides.
//
// Threads: one source thread owns both X connections and runs the record callback, the
// grab decisions and the grab changes; set_consumed() hands its request over and waits
// until the grabs are in place. Locks: request_mutex_ guards the pending grab request.

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keyhook/raw_event_source.h"

namespace parlen::platform::linux_x11 {

class X11EventSource : public keyhook::RawEventSource {
 public:
  // An empty display name means $DISPLAY.
  explicit X11EventSource(std::string display_name = {});
  ~X11EventSource() override;

  keyhook::HotkeyResult<void> start(keyhook::RawEventSink& sink) override;
  void stop() override;
  void set_consumed(const std::vector<keyhook::Hotkey>& hotkeys) override;

  struct Connection;  // the X side, owned by the source thread

 private:
  void run(std::shared_ptr<std::promise<keyhook::HotkeyResult<void>>> started);

  std::string display_name_;
  keyhook::RawEventSink* sink_ = nullptr;
  std::thread thread_;
  int wake_pipe_[2] = {-1, -1};

  std::mutex request_mutex_;  // guards the fields below
  std::condition_variable request_done_;
  std::vector<keyhook::Hotkey> requested_;
  uint64_t requested_generation_ = 0;
  uint64_t applied_generation_ = 0;
  bool stopping_ = false;
  bool thread_running_ = false;
};

keyhook::RawEventSourceFactory x11_event_source_factory(std::string display_name = {});

}  // namespace parlen::platform::linux_x11

#pragma once
// An application handle without a desktop: events are recorded, main-thread jobs queue
// until drained (or run at once when asked to), folders are given at construction.
// Serves headless runs and tests.

#include <deque>
#include <vector>

#include "base/job_queue.h"
#include "src/app/app_handle.h"

namespace parlen {

struct RecordedEvent {
  std::string window_label;  // empty: sent to every window
  std::string name;
  EventPayload payload;
};

class InMemoryAppHandle : public AppHandle {
 public:
  struct Options {
    std::filesystem::path data_dir;
    std::filesystem::path log_dir;        // defaults to data_dir / "logs"
    std::filesystem::path resources_dir;  // the folder that holds "resources/"
    bool run_jobs_inline = false;         // run main-thread jobs on the caller's thread
    std::vector<std::string> open_windows = {std::string(kMainWindowLabel)};
  };
  explicit InMemoryAppHandle(Options options);
  // Releases the managed objects, then waits (at most a minute) for detached jobs still using
  // this handle.
  ~InMemoryAppHandle() override;
  InMemoryAppHandle(const InMemoryAppHandle&) = delete;
  InMemoryAppHandle& operator=(const InMemoryAppHandle&) = delete;

  bool run_on_main_thread(std::function<void()> job) override;
  // As a process whose event loop has returned: later main-thread jobs are refused.
  void end_main_loop();
  Result<std::filesystem::path> app_data_dir() const override;
  Result<std::filesystem::path> app_log_dir() const override;
  std::filesystem::path resolve_resource(std::string_view relative) const override;

  // Runs queued main-thread jobs (and any they queue) until none is left; returns how many ran.
  size_t drain_main_thread();
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(std::string_view name) const;
  void clear_events();
  void set_open_windows(std::vector<std::string> labels);

 protected:
  Status deliver(std::string_view window_label, std::string_view event, const EventPayload& payload) override;

 private:
  Options options_;
  mutable std::mutex mutex_;  // guards events_, open windows
  std::vector<RecordedEvent> events_;
  JobQueue main_jobs_;
};

}  // namespace parlen

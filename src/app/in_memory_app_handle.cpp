/*
 * Stands in for a desktop: events are appended to a list in arrival order, and main-thread jobs
 * wait in a queue until drained or, with run_jobs_inline, run on the caller's thread. The base
 * class checks an event's name before its emit methods reach deliver, which drops events for
 * windows not listed as open. The event list and the open windows share mutex_; the job queue is
 * used without it.
 */
#include "src/app/in_memory_app_handle.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace parlen {

InMemoryAppHandle::InMemoryAppHandle(Options options) : options_(std::move(options)) {
  if (options_.log_dir.empty() && !options_.data_dir.empty()) options_.log_dir = options_.data_dir / "logs";
}

InMemoryAppHandle::~InMemoryAppHandle() {
  // This has to happen here and not in the base destructor: a job still running may emit or queue,
  // and the members it would touch are gone once this body has ended.
  release_managed_state();
  if (!wait_for_detached_work(std::chrono::minutes(1)))
    std::fprintf(stderr, "parlen: background jobs still running when the application handle ended\n");
}

bool InMemoryAppHandle::run_on_main_thread(std::function<void()> job) {
  if (!options_.run_jobs_inline) return main_jobs_.push(std::move(job));
  // Inline mode never queues, yet it asks the queue whether it is closed, so end_main_loop refuses
  // jobs in both modes.
  if (main_jobs_.closed()) return false;
  job();
  return true;
}

void InMemoryAppHandle::end_main_loop() {
  // Closing comes first, so that no job can slip in after the discard.
  main_jobs_.close();
  main_jobs_.discard();
}

size_t InMemoryAppHandle::drain_main_thread() {
  return main_jobs_.drain();
}

Result<std::filesystem::path> InMemoryAppHandle::app_data_dir() const {
  if (options_.data_dir.empty()) return make_error("no application data folder is configured");
  return options_.data_dir;
}

Result<std::filesystem::path> InMemoryAppHandle::app_log_dir() const {
  if (options_.log_dir.empty()) return make_error("no log folder is configured");
  return options_.log_dir;
}

std::filesystem::path InMemoryAppHandle::resolve_resource(std::string_view relative) const {
  return options_.resources_dir / std::filesystem::path(relative);
}

Status InMemoryAppHandle::deliver(std::string_view window_label, std::string_view event,
                                  const EventPayload& payload) {
  std::lock_guard lock(mutex_);
  // An empty label skips this check, so a broadcast is recorded even when no window is open.
  if (!window_label.empty() && std::find(options_.open_windows.begin(), options_.open_windows.end(),
                                         window_label) == options_.open_windows.end()) {
    return {};  // the window does not exist: nobody receives it
  }
  events_.push_back({std::string(window_label), std::string(event), payload});
  return {};
}

std::vector<RecordedEvent> InMemoryAppHandle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> InMemoryAppHandle::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

void InMemoryAppHandle::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void InMemoryAppHandle::set_open_windows(std::vector<std::string> labels) {
  std::lock_guard lock(mutex_);
  options_.open_windows = std::move(labels);
}

}  // namespace parlen

#include "src/app/app_handle.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <utility>

namespace parlen {

namespace {
// Downloads, rescans and model loads wait rather than compute; this many may wait at once.
constexpr size_t kBlockingThreads = 64;
}  // namespace

bool AppHandle::is_valid_event_name(std::string_view event) {
  if (event.empty()) return false;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(event.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(event.data(), i, length, c);
    if (c < 0) return false;
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (!u_isalnum(c)) return false;
  }
  return true;
}

void AppHandle::spawn_detached(std::function<void()> job) {
  {
    std::lock_guard lock(detached_mutex_);
    ++detached_running_;
  }
  std::thread([this, job = std::move(job)]() mutable {
    // The count drops only after the job's captures are gone: they may hold managed objects,
    // which must not outlive the handle's end.
    struct Finished {
      AppHandle* app;
      ~Finished() {
        std::lock_guard lock(app->detached_mutex_);
        --app->detached_running_;
        app->detached_finished_.notify_all();
      }
    } finished{this};
    auto owned = std::move(job);
    owned();
  }).detach();
}

AppHandle::AppHandle()
    : workers_(std::make_unique<TaskPool>(std::max(2u, std::thread::hardware_concurrency()))),
      blocking_(std::make_unique<TaskPool>(kBlockingThreads)) {}

void AppHandle::spawn_task(TaskKind kind, std::function<void()> job) {
  (kind == TaskKind::Blocking ? *blocking_ : *workers_).post(std::move(job));
}

bool AppHandle::wait_for_detached_work(std::chrono::milliseconds timeout) {
  std::unique_lock lock(detached_mutex_);
  return detached_finished_.wait_for(lock, timeout, [this] { return detached_running_ == 0; });
}

void AppHandle::release_managed_state() {
  std::unordered_map<std::type_index, std::shared_ptr<void>> released;
  {
    std::lock_guard lock(state_mutex_);
    released.swap(state_);
  }
  // Destroyed here, outside the lock: a manager's destructor may ask the handle for state.
}

Status AppHandle::emit(std::string_view event, const EventPayload& payload) {
  if (!is_valid_event_name(event)) return make_error("invalid event name: " + std::string(event));
  return deliver({}, event, payload);
}

Status AppHandle::emit_to(std::string_view window_label, std::string_view event,
                          const EventPayload& payload) {
  if (!is_valid_event_name(event)) return make_error("invalid event name: " + std::string(event));
  return deliver(window_label, event, payload);
}

}  // namespace parlen

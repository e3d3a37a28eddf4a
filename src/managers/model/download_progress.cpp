/*
 * Turns byte counts from a running download into front-end events. A direct download goes through
 * the callback, which maps each event kind to an emission; the hub client drives the reporter with
 * init, then update per chunk, then finish. The reporter's counters live in a shared state under a
 * mutex, and events are sent after the lock is released.
 */
#include "src/managers/model/download_progress.h"

#include <cmath>
#include <limits>

namespace parlen {

DownloadProgress make_download_progress(std::string model_id, uint64_t downloaded, uint64_t total) {
  const double percentage =
      total != 0 ? static_cast<double>(downloaded) / static_cast<double>(total) * 100.0 : 0.0;
  return DownloadProgress{std::move(model_id), downloaded, total, percentage};
}

EventPayload download_progress_json(const DownloadProgress& progress) {
  EventPayload payload;
  payload["model_id"] = progress.model_id;
  payload["downloaded"] = progress.downloaded;
  payload["total"] = progress.total;
  // JSON has no NaN or infinity, so a non-finite percentage is replaced by an empty payload.
  payload["percentage"] =
      std::isfinite(progress.percentage) ? EventPayload(progress.percentage) : EventPayload();
  return payload;
}

Status emit_download_progress(AppHandle& app, const DownloadProgress& progress) {
  return app.emit("model-download-progress", download_progress_json(progress));
}

Status emit_model_id_event(AppHandle& app, std::string_view event_name, const std::string& model_id) {
  return app.emit(event_name, EventPayload(model_id));
}

DownloadEventCallback download_event_callback(AppHandle& app, std::string model_id) {
  // The callback holds the app by reference, so the app must outlive it.
  return [&app, model_id = std::move(model_id)](const DownloadEvent& event) {
    switch (event.kind) {
      case DownloadEvent::Kind::Progress:
        (void)emit_download_progress(app, event.progress);
        break;
      case DownloadEvent::Kind::VerificationStarted:
        (void)emit_model_id_event(app, "model-verification-started", model_id);
        break;
      case DownloadEvent::Kind::VerificationCompleted:
        (void)emit_model_id_event(app, "model-verification-completed", model_id);
        break;
    }
  };
}

// state_ is initialised by calling clock_, so clock_ must stay declared before it.
HubProgressReporter::HubProgressReporter(AppHandle& app, std::string model_id,
                                         std::chrono::milliseconds interval, ClockFn clock)
    : app_(&app),
      model_id_(std::move(model_id)),
      interval_(interval),
      clock_(clock ? std::move(clock) : ClockFn([] { return std::chrono::steady_clock::now(); })),
      state_(std::make_shared<DownloadProgressState>(clock_())) {}

void HubProgressReporter::report(uint64_t downloaded, uint64_t total) {
  (void)emit_download_progress(*app_, make_download_progress(model_id_, downloaded, total));
}

void HubProgressReporter::init(uint64_t total_size, std::string_view /*filename*/) {
  {
    std::lock_guard lock(state_->mutex);
    state_->total = total_size;
    state_->downloaded = 0;
    state_->last_emit = state_->last_progress = clock_();
  }
  report(0, total_size);
}

void HubProgressReporter::update(uint64_t bytes) {
  bool due = false;
  uint64_t downloaded = 0;
  uint64_t total = 0;
  {
    std::lock_guard lock(state_->mutex);
    // The counter saturates at the 64-bit maximum instead of wrapping to a small value.
    const uint64_t room = std::numeric_limits<uint64_t>::max() - state_->downloaded;
    state_->downloaded += bytes < room ? bytes : room;
    const SteadyTime now = clock_();
    state_->last_progress = now;
    // With a 100 ms interval, a chunk 40 ms after the last event is only counted and one at 100 ms
    // is reported. An unknown total of 0 never counts as reached.
    due = now - state_->last_emit >= interval_ || (state_->total != 0 && state_->downloaded >= state_->total);
    if (due) state_->last_emit = now;
    downloaded = state_->downloaded;
    total = state_->total;
  }
  if (due) report(downloaded, total);
}

void HubProgressReporter::finish() {
  uint64_t value = 0;
  {
    std::lock_guard lock(state_->mutex);
    // Sent as both figures, so the last event reads 100 % even without a known total: 0 and 500
    // give 500 of 500.
    value = std::max(state_->total, state_->downloaded);
  }
  report(value, value);
}

}  // namespace parlen

#pragma once
// How a running model download tells the front-end how far it is: the progress record and
// its event "model-download-progress", the status events carrying a model id, the callback
// through which a direct download reports, and the reporter that the model-hub client feeds.
// A failed emission is dropped everywhere: it never stops or slows a download.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "src/app/app_handle.h"
#include "src/managers/model/hubclient/hub_progress.h"

namespace parlen {

using SteadyTime = std::chrono::steady_clock::time_point;
using ClockFn = std::function<SteadyTime()>;

inline constexpr std::chrono::milliseconds kProgressInterval{100};

struct DownloadProgress {
  std::string model_id;
  uint64_t downloaded = 0;
  uint64_t total = 0;       // 0 when unknown
  double percentage = 0.0;  // downloaded / total * 100, 0 when the total is unknown
};

DownloadProgress make_download_progress(std::string model_id, uint64_t downloaded, uint64_t total);
EventPayload download_progress_json(const DownloadProgress& progress);

Status emit_download_progress(AppHandle& app, const DownloadProgress& progress);
Status emit_model_id_event(AppHandle& app, std::string_view event_name, const std::string& model_id);

struct DownloadEvent {
  enum class Kind { Progress, VerificationStarted, VerificationCompleted };
  Kind kind = Kind::Progress;
  DownloadProgress progress;  // for Progress only
};
using DownloadEventCallback = std::function<void(const DownloadEvent&)>;

// The callback of one direct download: progress as "model-download-progress", verification
// as "model-verification-started" and "model-verification-completed".
DownloadEventCallback download_event_callback(AppHandle& app, std::string model_id);

// One model-hub attempt's counters. `mutex` guards every field; it is held only for the
// arithmetic and the throttle decision, never while an event is sent.
struct DownloadProgressState {
  explicit DownloadProgressState(SteadyTime now) : last_emit(now), last_progress(now) {}
  std::mutex mutex;
  uint64_t total = 0;
  uint64_t downloaded = 0;
  SteadyTime last_emit;      // last progress event
  SteadyTime last_progress;  // last received bytes, read by the stall watchdog
};

// The hub client's progress hooks for one attempt: at most one event per interval while bytes
// arrive, and at once when the total is reached. Copies share the state.
class HubProgressReporter : public HubProgress {
 public:
  HubProgressReporter(AppHandle& app, std::string model_id,
                      std::chrono::milliseconds interval = kProgressInterval, ClockFn clock = {});
  void init(uint64_t total_size, std::string_view filename) override;
  void update(uint64_t bytes) override;
  void finish() override;
  const std::shared_ptr<DownloadProgressState>& state() const { return state_; }
  SteadyTime now() const { return clock_(); }

 private:
  void report(uint64_t downloaded, uint64_t total);
  AppHandle* app_;
  std::string model_id_;
  std::chrono::milliseconds interval_;
  ClockFn clock_;
  std::shared_ptr<DownloadProgressState> state_;
};

}  // namespace parlen

/*
 * Brings one model file onto the disk and reports the outcome as a DownloadStatus.
 * download_hf_model first looks for an existing copy, then registers the download, runs attempts
 * through HubClient and, when these fail, walks the catalog's mirrors. Two levels of token carry
 * control: the registered one stands for the whole download, and a child of it for each attempt
 * lets StallWatchdog end that attempt alone. A cancelled download is returned as success, but
 * without the completion event.
 */
#include "src/managers/model/hf_download.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "src/managers/model/hf_cache.h"
#include "src/utils/log.h"

namespace parlen {

namespace fs = std::filesystem;

namespace {

// Cancels an attempt's token when no payload bytes have arrived for longer than the limit.
// Its thread wakes every period and ends with the attempt (destruction) or its token.
class StallWatchdog {
 public:
  // The thread sleeps on stop_cv_, so destruction ends it without waiting out the period. A stall
  // is noticed at the first look after the limit: with a limit of 60 s and a period of 5 s, about
  // 60 to 65 s after the last bytes.
  StallWatchdog(std::shared_ptr<DownloadProgressState> state, CancellationToken attempt, ClockFn clock,
                std::chrono::milliseconds limit, std::chrono::milliseconds period)
      : thread_([this, state = std::move(state), attempt = std::move(attempt), clock = std::move(clock),
                 limit, period] {
          std::unique_lock lock(mutex_);
          for (;;) {
            if (stop_cv_.wait_for(lock, period, [this] { return stopping_; })) return;
            if (attempt.is_cancelled()) return;
            SteadyTime last;
            {
              // The time is copied out under the lock, so the state's mutex is no longer held when
              // cancel() runs.
              std::lock_guard state_lock(state->mutex);
              last = state->last_progress;
            }
            if (clock() - last > limit) {
              attempt.cancel();
              return;
            }
          }
        }) {}
  ~StallWatchdog() {
    {
      // Setting the flag under the mutex keeps it from changing between the thread's test of
      // stopping_ and its sleep, where the notification would be missed.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;  // guards stopping_
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

// Waits for `duration` or until the token fires; true when it fired.
bool wait_or_cancelled(const CancellationToken& token, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable cv;
  bool fired = false;
  // The subscription is declared after the mutex, the condition variable and the flag its callback
  // uses, so it is destroyed before them. The lock is taken after subscribing, so a callback that
  // runs during on_cancel can still get the mutex.
  const auto subscription = token.on_cancel([&] {
    std::lock_guard lock(mutex);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  cv.wait_for(lock, duration, [&] { return fired; });
  return fired;
}

// The shared ending of a hub success, a mirror success and a target found during the mirror pass.
// The guard is disarmed first, because the clean-up and the removal of the registration are done
// here.
void complete(ModelManager& manager, DownloadGuard& guard, const std::string& model_id) {
  guard.disarm();
  manager.cleanup_interrupted();
  unregister_download(manager, model_id);
  (void)emit_model_id_event(manager.app_handle(), "model-download-complete", model_id);
  LOG_INFO(kModelLogTarget, "HF model {} downloaded", model_id);
}

bool is_present(ModelManager& manager, const ModelInfo& model, const std::string& repo_id,
                const std::string& revision) {
  // A copy under "main" also counts for another revision. The models folder comes last; that is
  // where mirror downloads are put. The error_code overload makes a missing file a plain false
  // instead of an exception.
  if (hf_cache_snapshot_path(repo_id, model.filename, revision)) return true;
  if (revision != "main" && hf_cache_snapshot_path(repo_id, model.filename, "main")) return true;
  std::error_code ec;
  return fs::exists(fs::status(manager.models_dir() / model.filename, ec));
}

std::string seconds_of(std::chrono::milliseconds duration) {
  return seconds_text(duration);
}

}  // namespace

Result<HubClientConfig> hub_client_config_from_environment() {
  HubClientConfig config;
  if (const char* endpoint = std::getenv("HF_ENDPOINT"); endpoint && is_valid_utf8(endpoint)) {
    config.endpoint = endpoint;
  }
  const auto root = hf_hub_cache_root();
  if (!root) return make_error("cannot find the model-hub cache folder: neither HF_HOME nor HOME is set");
  config.cache_root = *root;
  return config;
}

DownloadStatus download_hf_model(ModelManager& manager, const ModelInfo& model, const std::string& repo_id,
                                 const std::string& revision, const HubDownloadOptions& options) {
  AppHandle& app = manager.app_handle();
  const std::string& id = model.id;
  if (is_present(manager, model, repo_id, revision)) {
    manager.cleanup_interrupted();
    (void)emit_model_id_event(app, "model-download-complete", id);
    return DownloadStatus::success();
  }

  auto registered = register_download(manager, id);
  if (!registered.ok()) return {registered.error(), true};
  const CancellationToken download_token = *registered;
  // Returns below that do not go through complete() leave the guard armed, cancellations included.
  DownloadGuard guard(manager, id);
  LOG_INFO(kModelLogTarget, "Downloading HF model {} from {}@{} ({})", id, repo_id, revision, model.filename);

  const ModelCatalog& catalog = options.catalog ? *options.catalog : embedded_catalog();
  // The catalog's exact size and digest, which the hub's answer must match.
  std::optional<HubExpectedFile> expected;
  // A listed size of 0 sets no expectation, so the client then works from what the hub announces.
  if (const std::optional<QuantFile> listed = catalog_file_of(catalog, id); listed && listed->size_bytes > 0)
    expected = HubExpectedFile{listed->size_bytes, listed->sha256};
  const size_t attempts = options.attempt_streams.size();
  std::string last_error;
  size_t n = 1;
  for (; n <= attempts; ++n) {
    const size_t streams = options.attempt_streams[n - 1];
    LOG_INFO(kModelLogTarget, "HF download attempt {}/{} for {} using {} concurrent stream(s)", n, attempts,
             id, streams);
    // The configuration is a copy made for each attempt, so setting max_streams does not change
    // the caller's options. A failure to set up the client returns at once, without a retry or a
    // mirror.
    Result<HubClientConfig> config =
        options.client ? Result<HubClientConfig>(*options.client) : hub_client_config_from_environment();
    if (!config.ok())
      return DownloadStatus::failure(fmt::format("Failed to init Hugging Face API: {}", config.error()));
    config->max_streams = streams;
    auto client = HubClient::create(*config);
    if (!client.ok())
      return DownloadStatus::failure(fmt::format("Failed to init Hugging Face API: {}", client.error()));

    HubProgressReporter reporter(app, id, options.progress_interval);
    const CancellationToken attempt_token = download_token.child();
    HubFetchResult fetched;
    {
      // The block ends the watchdog, joining its thread, before the result is judged, so it cannot
      // cancel anything afterwards.
      StallWatchdog watchdog(
          reporter.state(), attempt_token, [] { return std::chrono::steady_clock::now(); },
          options.stall_limit, options.watchdog_period);
      fetched = (*client)->download(repo_id, revision, model.filename, reporter, attempt_token, expected);
    }
    if (std::holds_alternative<fs::path>(fetched)) {
      complete(manager, guard, id);
      return DownloadStatus::success();
    }
    const HubError& error = std::get<HubError>(fetched);
    // No attempt or mirror can change what the hub says of the file.
    if (error.kind == HubError::Kind::NoDigest) {
      return DownloadStatus::failure(fmt::format(
          "Download verification failed for model {}: no digest is known for this file. Please retry.", id));
    }
    const bool more = n < attempts;
    const size_t next_streams = more ? options.attempt_streams[n] : 0;
    // The index n names the next attempt's entry, because n counts from 1. The wait doubles each
    // time: with a unit of 1 s it is 2 s after attempt 1, 4 s after attempt 2 and 8 s after
    // attempt 3.
    const auto backoff = options.backoff_unit * (int64_t{1} << n);
    if (error.kind == HubError::Kind::Cancelled) {
      // Both a cancel and a stall arrive as Cancelled; the parent token tells them apart, since
      // the watchdog cancels just the child.
      if (download_token.is_cancelled()) {
        LOG_INFO(kModelLogTarget, "HF download cancelled for: {}", id);
        return DownloadStatus::success();
      }
      last_error = fmt::format("transfer stalled: no progress for {}s", seconds_of(options.stall_limit));
      // A stall with a single stream is not retried. With streams {4, 1, 1, 1}, a stall in attempt
      // 1 leads to attempt 2, but a stall in attempt 2 goes straight to the mirrors.
      if (streams == 1 || !more) break;
      LOG_WARN(kModelLogTarget,
               "HF download attempt {}/{} stalled for {} using {} concurrent stream(s); retrying with {} "
               "stream(s) in "
               "{}s",
               n, attempts, id, streams, next_streams, seconds_of(backoff));
    } else {
      last_error = error.debug();
      if (!more) break;
      LOG_WARN(kModelLogTarget,
               "HF download attempt {}/{} failed for {} using {} concurrent stream(s): {}; retrying with {} "
               "stream(s) "
               "in {}s",
               n, attempts, id, streams, last_error, next_streams, seconds_of(backoff));
    }
    if (wait_or_cancelled(download_token, backoff)) {
      LOG_INFO(kModelLogTarget, "HF download cancelled for: {}", id);
      return DownloadStatus::success();
    }
  }
  // The last attempt leaves the loop by return or break, so this matters for an empty table: n is
  // then 1 and is reported as 0 attempts.
  n = std::min(n, attempts);

  LOG_ERROR(kModelLogTarget, "HF download failed for {} after {} attempt(s): {}", id, n, last_error);
  const std::vector<MirrorCandidate> candidates = catalog_mirror_candidates(catalog, id);
  if (candidates.empty()) {
    return DownloadStatus::failure(
        fmt::format("Hugging Face download failed after {} attempt(s): {}", n, last_error));
  }
  const fs::path target = manager.models_dir() / model.filename;
  const fs::path partial = manager.models_dir() / fmt::format("{}.partial", model.filename);
  for (const MirrorCandidate& mirror : candidates) {
    LOG_INFO(kModelLogTarget, "Falling back to mirror for {}: {}", id, mirror.url);
    std::error_code ec;
    fs::create_directories(manager.models_dir(), ec);
    if (ec) {
      LOG_WARN(kModelLogTarget, "Mirror download failed for {} from {}: {}", id, mirror.url, ec.message());
      continue;
    }
    if (fs::exists(fs::symlink_status(target, ec))) {
      complete(manager, guard, id);
      return DownloadStatus::success();
    }
    auto outcome = download_url_resumable(mirror.size_bytes, app, id, mirror.url, partial, download_token,
                                          mirror.sha256, options.mirror);
    if (!outcome.ok()) {
      LOG_WARN(kModelLogTarget, "Mirror download failed for {} from {}: {}", id, mirror.url, outcome.error());
      continue;
    }
    if (outcome->cancelled) {
      LOG_INFO(kModelLogTarget, "Mirror download cancelled for: {}", id);
      return DownloadStatus::success();
    }
    // The partial file lies beside the target, so the rename stays within one folder and the
    // target name appears with the whole file in place. A failure moves on to the next mirror.
    fs::rename(partial, target, ec);
    if (ec) {
      LOG_WARN(kModelLogTarget, "Mirror download failed for {} from {}: {}", id, mirror.url, ec.message());
      continue;
    }
    LOG_INFO(kModelLogTarget, "Mirror download of {} completed and verified ({})", id, target.string());
    complete(manager, guard, id);
    return DownloadStatus::success();
  }
  return DownloadStatus::failure(
      fmt::format("Download failed from Hugging Face ({}) and {} mirror(s)", last_error, candidates.size()));
}

}  // namespace parlen

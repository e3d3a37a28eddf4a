#pragma once
// TranscriptionManager owns the one speech engine the application has loaded: which model
// it is, whether a load is under way, when it was last used. It loads, runs (batch) and
// unloads the engine, watches for idleness, and tells the front-end through
// "model-state-changed". One instance is built at start-up and shared by shared_ptr.
//
// Threads: any thread may call the public methods (command workers, the coordinator's
// dictation start, the transcription task, the headless thread). The manager starts the
// idle watcher (wakes every check period) and one detached thread per background load.
// Locks:
//   loading_mutex_        guards is_loading_; loading_cv_ is notified whenever it is cleared.
//   engine_mutex_         guards engine_ and loaded_from_ (through lock_engine()).
//   current_model_mutex_  guards current_model_.
//   watcher_mutex_        guards shutdown wake-ups of the idle watcher.
//   watcher_stop_mutex_   guards watcher_ (join or detach); taken before watcher_mutex_.
// Order: loading_mutex_ before engine_mutex_; engine_mutex_ and current_model_mutex_ are never
// held together. No lock is held while an engine is built or runs: a run borrows the engine
// out of the slot and hands it back afterwards (or drops it when the model changed meanwhile).
//
// Lifetime: the idle watcher only borrows the manager; stop_idle_watcher (called on every way
// out of the process, and by the destructor) stops and joins it. A background load keeps the
// manager alive through a shared_ptr until it ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "src/app/app_handle.h"
#include "src/managers/audio/live_preview_slot.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/model/transcription_port.h"
#include "src/managers/transcription/engine_builder.h"
#include "src/managers/transcription/live_preview.h"
#include "src/managers/transcription/loaded_engine.h"
#include "src/managers/transcription/model_file_identity.h"

namespace parlen {

// Milliseconds since the Unix epoch by the wall clock.
uint64_t wall_clock_ms();

// A cleaned transcript, with the warning to show when the engine stopped at its output cap
// and the text may end early.
struct Transcript {
  std::string text;
  std::optional<std::string> cut_warning;
};

// The warning for a transcript the engine cut at its cap; `reason` is the engine's own text.
std::string cut_short_warning(std::string_view reason);

class TranscriptionManager : public TranscriptionPort,
                             public std::enable_shared_from_this<TranscriptionManager> {
 public:
  struct Options {
    EngineBuilder engine_builder = build_engine;
    std::chrono::milliseconds idle_check_period{10'000};
    std::function<uint64_t()> now_ms = wall_clock_ms;
    // Whether a recording is in progress; the idle watcher counts that as activity. Unset, the
    // watcher asks the audio recording manager registered in the managed state.
    std::function<bool()> is_recording;
  };

  // Builds the manager and starts its idle watcher. The handle must outlive the manager.
  static std::shared_ptr<TranscriptionManager> create(AppHandle& app, std::shared_ptr<ModelManager> models);
  static std::shared_ptr<TranscriptionManager> create(AppHandle& app, std::shared_ptr<ModelManager> models,
                                                      Options options);
  ~TranscriptionManager() override;
  TranscriptionManager(const TranscriptionManager&) = delete;
  TranscriptionManager& operator=(const TranscriptionManager&) = delete;

  // Loads a model of the registry, replacing the loaded one; blocks until ready or failed.
  // A device index hard-selects that compute device for a speech-library model.
  Status load_model(const std::string& model_id, std::optional<uint64_t> device_index);
  Status load_model(const std::string& model_id) override { return load_model(model_id, std::nullopt); }
  // Stops and joins the idle watcher; the manager goes on working without it. For the way
  // out of the process: a thread still running while static objects are destroyed would
  // use them after their end. Idempotent; the destructor calls it too.
  void stop_idle_watcher();
  // Drops the engine and clears the current model; emits "unloaded". Never fails.
  void unload_model() override;
  // Unloads when the settings say to unload right after each use.
  void maybe_unload_immediately(const std::string& reason);

  // Turns a finished 16 kHz mono recording into the cleaned transcript.
  Result<std::string> transcribe_samples(std::vector<float> samples);
  // The same, telling on_progress how far the engine has come (milliseconds of audio).
  Result<std::string> transcribe_samples(
      std::vector<float> samples, std::function<void(int64_t processed_ms, int64_t total_ms)> on_progress);
  // The same with the warning of a transcript cut at the engine's cap (already logged here).
  Result<Transcript> transcribe(std::vector<float> samples,
                                std::function<void(int64_t processed_ms, int64_t total_ms)> on_progress = {});
  // Whether the last transcribe call failed because the model could not be loaded, a failure
  // its load already reported ("loading_failed"). Read by the caller of that call, on its thread.
  bool last_failure_was_model_load() const { return failed_on_model_load_.load(std::memory_order_relaxed); }

  // Stops the batch run in progress, if any, between two nodes of its computation: its
  // transcribe call then fails. A cancelled dictation's way out; the next run starts unstopped.
  void cancel_run() {
    run_stop_.store(true, std::memory_order_relaxed);
    run_terminator_.terminate();
  }

  // Starts a background load of the selected model unless one runs or a model is loaded
  // (or a reload was requested); returns at once.
  void initiate_model_load();
  // Set by the accelerator and GPU device commands so that the next start reloads.
  void request_reload() { reload_requested_.store(true, std::memory_order_release); }

  std::optional<std::string> get_current_model() const override;
  std::unique_ptr<LoadingClaim> try_claim_loading() override;
  // The loaded engine's backend: the library's bound backend, "onnx" for ONNX engines.
  std::optional<std::string> loaded_backend_name() const;
  bool has_engine() const;
  bool is_loading() const;
  // Token of a live-preview worker that holds the engine; 0 for none.
  uint64_t engine_holder_token() const { return engine_holder_token_.load(std::memory_order_acquire); }
  uint64_t last_activity_ms() const { return last_activity_.load(std::memory_order_acquire); }

  // The engine slot; every reader and writer of the engine goes through it.
  std::unique_lock<std::mutex> lock_engine() const { return std::unique_lock(engine_mutex_); }

  // Gives a borrowed engine back, or drops it when the model changed or was unloaded.
  void drop_stale_engine(std::unique_ptr<LoadedEngine> engine, const std::string& model_id);

  // Live preview (live_preview.cpp). The chunk slot is shared with the audio recording manager,
  // whose recorder pushes every kept chunk into it.
  const std::shared_ptr<StreamSenderSlot>& stream_slot() const { return stream_slot_; }
  // Starts a preview worker unless one runs.
  void start_stream();
  // Ends a running preview without a result.
  void cancel_stream();
  // A preview's stream has begun.
  bool stream_active() const { return stream_active_.load(std::memory_order_acquire); }
  // A preview worker runs (from its start until its last step, with or without a stream).
  bool live_preview_running() const { return active_stream_token_.load(std::memory_order_acquire) != 0; }
  // Asks the preview for its final text and waits up to `bound`: none when there is no
  // preview or it has no text (batch transcription follows), the time-out error otherwise.
  std::optional<Result<LiveStreamResult>> finish_live_stream(std::chrono::milliseconds bound);

 private:
  class LoadingGuard;

  TranscriptionManager(AppHandle& app, std::shared_ptr<ModelManager> models, Options options);

  // Where the loaded engine came from: its model, its file or folder as it was when the load
  // began, and the device it was asked for.
  struct LoadedFrom {
    std::string model_id;
    std::filesystem::path path;
    ModelFileIdentity identity;
    std::optional<uint64_t> device_index;
  };

  // Whether the loaded engine's file (or a file of its folder) is no longer the one it was
  // loaded from; false without an engine.
  bool loaded_model_file_changed() const;
  // Before a run: the model loaded again when loaded_model_file_changed. Nothing to do, or the
  // reload's failure.
  Status reload_if_model_file_changed();
  Result<std::unique_ptr<LoadedEngine>> build_loaded_engine(const std::string& model_id,
                                                            const ModelInfo& model,
                                                            std::filesystem::path path,
                                                            std::optional<uint64_t> device_index);
  void background_model_load(bool reload);
  void idle_watcher_loop();
  void idle_check();
  bool recording_in_progress() const;
  void set_current_model(std::optional<std::string> model_id);
  void clear_loading();
  using ChunkSender = audio::Sender<StreamChunkMessage>;
  // The manager's end of the running preview: its chunk sender and its cancel flag.
  struct PreviewLink {
    std::shared_ptr<ChunkSender> sender;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  PreviewLink take_preview_link();
  std::shared_ptr<ChunkSender> take_stream_sender();
  void live_preview_worker(audio::Receiver<StreamChunkMessage> chunks, uint64_t token,
                           std::shared_ptr<const std::atomic<bool>> cancelled);

  AppHandle& app_;
  const std::shared_ptr<ModelManager> models_;
  const Options options_;

  mutable std::mutex engine_mutex_;
  std::unique_ptr<LoadedEngine> engine_;
  std::optional<LoadedFrom> loaded_from_;  // of the last load that gave an engine; engine_mutex_
  mutable std::mutex current_model_mutex_;
  std::optional<std::string> current_model_;

  std::atomic<uint64_t> last_activity_;
  std::atomic<bool> reload_requested_{false};
  std::atomic<uint64_t> engine_holder_token_{0};

  // Live preview. stream_slot_->mutex guards live_sender_ (the manager's handle on the chunk
  // channel, beside the copy the slot's push function holds) and live_cancelled_ (the running
  // worker's cancel flag, which a cancel raises before its Cancel message); the tokens are
  // compare-and-swap atomics, so at most one worker holds the engine and a stale worker clears
  // nothing of a newer one.
  const std::shared_ptr<StreamSenderSlot> stream_slot_ = std::make_shared<StreamSenderSlot>();
  std::shared_ptr<ChunkSender> live_sender_;
  std::shared_ptr<std::atomic<bool>> live_cancelled_;
  // Raised by cancel_run; lowered as each batch run starts.
  std::atomic<bool> run_stop_{false};
  onnx::RunTerminator run_terminator_;
  std::atomic<bool> failed_on_model_load_{false};
  std::atomic<bool> stream_active_{false};
  std::atomic<uint64_t> stream_generation_{1};
  std::atomic<uint64_t> active_stream_token_{0};

  mutable std::mutex loading_mutex_;
  bool is_loading_ = false;
  std::condition_variable loading_cv_;

  std::mutex watcher_stop_mutex_;  // serialises stop_idle_watcher (the exit path and the destructor)
  std::mutex watcher_mutex_;
  std::condition_variable watcher_cv_;
  bool shutdown_requested_ = false;
  std::thread watcher_;
};

}  // namespace parlen

#pragma once
// The application handle: what every manager and command needs of the running
// application, behind one small interface. The desktop shell implements it over GTK;
// InMemoryAppHandle serves headless runs and tests.
//
// Threads: every method may be called from any thread. Managed state is guarded by
// state_mutex_; the count of detached jobs by detached_mutex_; the task pools by their own
// locks (task_pool.h); delivery of events and main-thread jobs is the implementation's business.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "base/result.h"
#include "src/app/task_pool.h"

namespace parlen {

// Label of the main window and of the recording overlay panel.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kRecordingOverlayLabel = "recording_overlay";

// Event payloads keep their members in the order they were built, so a record serialises
// with its fields in declaration order.
using EventPayload = nlohmann::ordered_json;

class AppHandle {
 public:
  AppHandle();
  virtual ~AppHandle() = default;

  // Managed state, one shared object per type, as the shell keeps it for the life of the process.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }
  // The registered object, or null when none of that type is registered.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Sends an event to every open window. The name must consist of letters and digits (of
  // any script) and "-", "/", ":" and "_"; otherwise nothing is sent and an error naming
  // the event comes back. A null payload is sent as JSON null.
  Status emit(std::string_view event, const EventPayload& payload = nullptr);
  // Sends an event to one window by label; nothing happens while that window does not exist.
  Status emit_to(std::string_view window_label, std::string_view event,
                 const EventPayload& payload = nullptr);

  // Runs a job on the main (event-loop) thread; returns at once. False when the job will never
  // run (the event loop has ended); the job is then dropped.
  virtual bool run_on_main_thread(std::function<void()> job) = 0;

  // The application data folder (the portable "Data" folder in portable mode).
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  // The folder of the log file.
  virtual Result<std::filesystem::path> app_log_dir() const = 0;
  // Absolute path of a bundled resource, such as "resources/models/silero_vad_v4.onnx".
  virtual std::filesystem::path resolve_resource(std::string_view relative) const = 0;

  // Runs a job on a thread of its own and returns at once. The handle counts such jobs, so a
  // handle that ends before the process (a test's, a headless run's) can wait for the ones that
  // still use it instead of leaving them with a dangling reference.
  void spawn_detached(std::function<void()> job);
  // Waits until every job started with spawn_detached has returned, or the timeout passes;
  // true when none is left running.
  bool wait_for_detached_work(std::chrono::milliseconds timeout);

  // The two pools of the handle's tasks: a few workers for short jobs, and a larger pool for
  // jobs that wait on the disk, the network or a model load.
  enum class TaskKind { Worker, Blocking };
  // Queues a task on one of the handle's pools and returns at once. The task must own a
  // reference to the handle for as long as it runs (the dispatch's tasks hold their call, and
  // the call the handle), so the pools are idle by the time the handle ends; the handle's end
  // then joins their threads. Throws std::system_error when no thread can be started.
  void spawn_task(TaskKind kind, std::function<void()> job);

  static bool is_valid_event_name(std::string_view event);

 protected:
  // Drops every managed object. A handle that ends early calls this before waiting for its
  // detached jobs: managers stop their own work when released, which lets jobs waiting on
  // them finish.
  void release_managed_state();

  // Delivery proper; called only with a valid event name. An empty label means every window.
  virtual Status deliver(std::string_view window_label, std::string_view event,
                         const EventPayload& payload) = 0;

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  std::mutex detached_mutex_;
  std::condition_variable detached_finished_;
  size_t detached_running_ = 0;
  // Declared last, so they end (joining their threads) before anything above them.
  std::unique_ptr<TaskPool> workers_;
  std::unique_ptr<TaskPool> blocking_;
};

}  // namespace parlen

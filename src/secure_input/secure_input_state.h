#pragma once
// Secure keyboard input: the shared state through which the monitor, the fallback
// registrations, shortcut recording, the cancel binding and the tray cooperate, and the
// status the front-end is shown.
//
// Threads and locks: the monitor thread alone writes enabled, enabled_since, culprit and
// sustained, and alone clears recorder_blocked. A snapshot takes culprit_mutex, then
// fallback_mutex, never both at once. A fallback run holds reconcile_lock throughout and
// takes fallback_mutex only to move the lists out and back. Flags are sequentially
// consistent atomics; the ones a single party must act on are changed by exchange.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/secure_input/secure_input_probe.h"
#include "src/app/app_handle.h"
#include "src/settings/settings_types.h"

namespace parlen {

struct SecureInputFallback {
  std::vector<ShortcutBinding> shadows;  // each with its shadow combination as current_binding
  std::vector<std::string> covered_bindings;
  std::vector<std::string> degraded_bindings;
  std::vector<std::string> uncovered_bindings;
};

struct SecureInputState {
  std::mutex enabled_since_mutex;  // guards enabled_since
  std::optional<std::chrono::steady_clock::time_point> enabled_since;
  std::mutex culprit_mutex;  // guards culprit
  std::optional<platform::secure_input::SecureInputHolder> culprit;
  std::mutex fallback_mutex;  // guards fallback
  SecureInputFallback fallback;
  std::mutex reconcile_lock;  // serialises fallback runs

  std::atomic<bool> enabled{false};
  std::atomic<bool> sustained{false};
  std::atomic<bool> recorder_blocked{false};
  std::atomic<bool> cancel_binding_active{false};
  std::atomic<bool> monitor_started{false};

  // The monitor's stop request and its end: stop_secure_input_monitor sets monitor_stop and
  // waits until the thread has cleared monitor_running. monitor_mutex guards both flags and
  // wakes the thread's one-second pause early.
  std::mutex monitor_mutex;
  std::condition_variable monitor_cv;
  bool monitor_stop = false;
  bool monitor_running = false;
};

struct SecureInputStatus {
  bool enabled = false;
  bool sustained = false;
  std::optional<int32_t> culprit_pid;
  std::optional<std::string> culprit_name;
  bool fallback_active = false;
  std::vector<std::string> covered_bindings;
  std::vector<std::string> degraded_bindings;
  std::vector<std::string> uncovered_bindings;
  bool recorder_blocked = false;
};

// The shell's tray rebuild (its refresh_tray), registered by the shell; absent in headless runs.
struct TrayRefresh {
  std::function<void()> refresh;
};
void request_tray_refresh(AppHandle& app);
// Whether the tray shows its secure-input warning: a blocked shortcut recording, or lasting
// secure input that leaves some binding degraded or uncovered.
bool secure_input_tray_warning(AppHandle& app);

// A live check through the managed probe (false without one).
bool is_secure_input_enabled(AppHandle& app);
std::optional<platform::secure_input::SecureInputHolder> find_secure_input_holder(AppHandle& app);

SecureInputStatus snapshot_secure_input_status(AppHandle& app);
EventPayload serialize_secure_input_status(const SecureInputStatus& status);
// Emits "secure-input-changed" with a fresh snapshot to every window.
void emit_secure_input_changed(AppHandle& app);

}  // namespace parlen

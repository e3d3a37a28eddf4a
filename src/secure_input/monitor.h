#pragma once
// Watches secure input once a second: records the holder when it starts, calls it
// sustained after 3 whole seconds and starts the fallback registrations, removes them when
// it ends, and clears the recording block then.

#include <chrono>
#include <functional>

#include "src/app/app_handle.h"

namespace parlen {

// One poll at monotonic time `now`.
void secure_input_monitor_poll(AppHandle& app, std::chrono::steady_clock::time_point now);

// Body of the monitor thread: polls after each `pause` until `keep_running` says no.
void secure_input_monitor_loop(AppHandle& app, const std::function<bool()>& keep_running,
                               const std::function<void()>& pause);

// Starts the monitor thread once per state (monitor_started), detached. It runs until the
// state is released or stop_secure_input_monitor is called.
void start_secure_input_monitor(AppHandle& app);

// Stops the monitor thread and waits until it has ended; for the way out of the process, so
// that no poll runs while the process takes itself apart. Nothing when none runs.
void stop_secure_input_monitor(AppHandle& app);

}  // namespace parlen

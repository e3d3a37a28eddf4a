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

// Body of the monitor thread: polls every second until `keep_running` says no (the
// application passes one that never does).
void secure_input_monitor_loop(AppHandle& app, const std::function<bool()>& keep_running);

// Starts the monitor thread once per state (monitor_started), detached.
void start_secure_input_monitor(AppHandle& app);

}  // namespace parlen

#include "src/secure_input/monitor.h"

#include <thread>

#include "src/secure_input/fallback.h"
#include "src/secure_input/secure_input_state.h"
#include "src/utils/log.h"

namespace parlen {
namespace {

constexpr std::string_view kTarget = "parlen_app_lib::secure_input::imp";
constexpr auto kSustainedAfter = std::chrono::seconds(3);

}  // namespace

void secure_input_monitor_poll(AppHandle& app, std::chrono::steady_clock::time_point now) {
  auto state = app.try_state<SecureInputState>();
  if (!state) return;
  bool on = is_secure_input_enabled(app);
  bool was_on = state->enabled.exchange(on);

  if (on) {
    if (!was_on) {
      auto holder = find_secure_input_holder(app);
      if (holder) {
        LOG_INFO(kTarget, "SecureInput ENABLED (held by pid {} '{}')", holder->pid, holder->name);
      } else {
        LOG_INFO(kTarget, "SecureInput ENABLED (no visible holder)");
      }
      {
        std::lock_guard lock(state->enabled_since_mutex);
        state->enabled_since = now;
      }
      std::lock_guard lock(state->culprit_mutex);
      state->culprit = holder;
    }
    if (state->sustained.load()) return;
    std::optional<std::chrono::steady_clock::time_point> since;
    {
      std::lock_guard lock(state->enabled_since_mutex);
      since = state->enabled_since;
    }
    if (!since || now < *since || std::chrono::floor<std::chrono::seconds>(now - *since) < kSustainedAfter)
      return;
    LOG_WARN(kTarget, "SecureInput held for {}s — keyed shortcuts are blocked; activating fallback",
             kSustainedAfter.count());
    state->sustained.store(true);
    apply_secure_input_fallback(app);
    return;
  }

  bool was_blocked = state->recorder_blocked.exchange(false);
  if (!was_on) {
    if (state->sustained.exchange(false)) {
      apply_secure_input_fallback(app);
    } else if (was_blocked) {
      request_tray_refresh(app);
      emit_secure_input_changed(app);
    }
    return;
  }
  LOG_INFO(kTarget, "SecureInput DISABLED");
  {
    std::lock_guard lock(state->enabled_since_mutex);
    state->enabled_since.reset();
  }
  {
    std::lock_guard lock(state->culprit_mutex);
    state->culprit.reset();
  }
  if (state->sustained.exchange(false)) {
    apply_secure_input_fallback(app);
  } else {
    request_tray_refresh(app);
    emit_secure_input_changed(app);
  }
}

void secure_input_monitor_loop(AppHandle& app, const std::function<bool()>& keep_running,
                               const std::function<void()>& pause) {
  LOG_INFO(kTarget, "secure-input monitor started");
  while (keep_running()) {
    pause();
    if (!keep_running()) break;
    secure_input_monitor_poll(app, std::chrono::steady_clock::now());
  }
}

void start_secure_input_monitor(AppHandle& app) {
  auto state = app.try_state<SecureInputState>();
  if (!state || state->monitor_started.exchange(true)) return;
  if (auto probe = app.try_state<platform::secure_input::SecureInputProbe>(); probe && !probe->applicable()) {
    LOG_INFO(kTarget, "Secure input is not applicable in this Wayland session; its monitor is not started");
    return;
  }
  {
    std::lock_guard lock(state->monitor_mutex);
    state->monitor_running = true;
  }
  // The handle counts the monitor among its jobs, and the monitor ends once the handle has let
  // go of the state or a stop is asked for: a handle that ends before the process waits for it
  // instead of leaving it polling a freed handle. The thread keeps only a weak reference, so
  // releasing the state is enough to end it.
  std::weak_ptr<SecureInputState> weak = state;
  app.spawn_detached([&app, weak] {
    const auto keep_running = [&app, &weak] {
      auto live = weak.lock();
      if (!live || app.try_state<SecureInputState>() != live) return false;
      std::lock_guard lock(live->monitor_mutex);
      return !live->monitor_stop;
    };
    const auto pause = [&weak] {
      auto live = weak.lock();
      if (!live) return;
      std::unique_lock lock(live->monitor_mutex);
      live->monitor_cv.wait_for(lock, std::chrono::seconds(1), [&] { return live->monitor_stop; });
    };
    secure_input_monitor_loop(app, keep_running, pause);
    if (auto live = weak.lock()) {
      std::lock_guard lock(live->monitor_mutex);
      live->monitor_running = false;
      live->monitor_cv.notify_all();
    }
  });
}

void stop_secure_input_monitor(AppHandle& app) {
  auto state = app.try_state<SecureInputState>();
  if (!state) return;
  std::unique_lock lock(state->monitor_mutex);
  state->monitor_stop = true;
  state->monitor_cv.notify_all();
  state->monitor_cv.wait(lock, [&] { return !state->monitor_running; });
  LOG_DEBUG(kTarget, "secure-input monitor stopped");
}

}  // namespace parlen

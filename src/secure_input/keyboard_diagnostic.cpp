#include "src/secure_input/keyboard_diagnostic.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "keyhook/event_tap.h"
#include "platform/keys/keyboard_hook.h"
#include "src/secure_input/secure_input_state.h"
#include "src/utils/log.h"

namespace parlen {

uint32_t diagnostic_listen_seconds(std::optional<uint32_t> duration_secs) {
  return duration_secs ? std::clamp<uint32_t>(*duration_secs, 3, 30) : 10;
}

Result<KeyboardDiagnosticReport> run_keyboard_diagnostic(AppHandle& app,
                                                         std::optional<uint32_t> duration_secs) {
  auto listen = std::chrono::seconds(diagnostic_listen_seconds(duration_secs));
  if (auto probe = app.try_state<platform::secure_input::SecureInputProbe>(); probe && !probe->applicable())
    return make_error(std::string(kDiagnosticNotApplicable));
  auto hook = app.try_state<platform::keys::KeyboardHook>();
  if (!hook || !hook->make_source)
    return make_error("Failed to create keyboard listener: no keyboard hook on this platform");
  auto tap = keyhook::spawn_event_tap_thread(hook->make_source, nullptr);
  if (!tap) return make_error("Failed to create keyboard listener: " + tap.error().message());

  KeyboardDiagnosticReport report;
  bool secure_at_start = is_secure_input_enabled(app);
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + listen;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = (*tap)->events().try_recv();
    if (!event) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!event->key) {
      ++report.flags_changed;
    } else if (keyhook::is_mouse_key(*event->key)) {
      ++report.mouse;
    } else if (event->is_key_down) {
      ++report.key_down;
    } else {
      ++report.key_up;
    }
  }
  report.secure_input_enabled = secure_at_start || is_secure_input_enabled(app);
  if (report.secure_input_enabled) {
    if (auto holder = find_secure_input_holder(app)) {
      report.culprit_pid = holder->pid;
      report.culprit_name = holder->name;
    }
  }
  LOG_INFO("parlen_app_lib::secure_input::imp",
           "keyboard diagnostic: secure_input={} key_down={} key_up={} flags_changed={} mouse={}",
           report.secure_input_enabled, report.key_down, report.key_up, report.flags_changed, report.mouse);
  auto elapsed = std::chrono::steady_clock::now() - start;
  report.duration_ms =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return report;
}

EventPayload serialize_keyboard_diagnostic(const KeyboardDiagnosticReport& report) {
  EventPayload out = EventPayload::object();
  out["secure_input_enabled"] = report.secure_input_enabled;
  out["culprit_pid"] = report.culprit_pid ? EventPayload(*report.culprit_pid) : EventPayload(nullptr);
  out["culprit_name"] = report.culprit_name ? EventPayload(*report.culprit_name) : EventPayload(nullptr);
  out["key_down"] = report.key_down;
  out["key_up"] = report.key_up;
  out["flags_changed"] = report.flags_changed;
  out["mouse"] = report.mouse;
  out["duration_ms"] = report.duration_ms;
  return out;
}

}  // namespace parlen

#include "src/secure_input/secure_input_state.h"

#include "src/utils/log.h"

namespace parlen {
namespace {

constexpr std::string_view kTarget = "parlen_app_lib::secure_input::imp";

}  // namespace

void request_tray_refresh(AppHandle& app) {
  if (auto tray = app.try_state<TrayRefresh>(); tray && tray->refresh) tray->refresh();
}

bool secure_input_tray_warning(AppHandle& app) {
  auto state = app.try_state<SecureInputState>();
  if (!state) return false;
  if (state->recorder_blocked.load()) return true;
  if (!state->sustained.load()) return false;
  std::lock_guard lock(state->fallback_mutex);
  return !state->fallback.degraded_bindings.empty() || !state->fallback.uncovered_bindings.empty();
}

bool is_secure_input_enabled(AppHandle& app) {
  auto probe = app.try_state<platform::secure_input::SecureInputProbe>();
  return probe && probe->is_secure_input_enabled();
}

std::optional<platform::secure_input::SecureInputHolder> find_secure_input_holder(AppHandle& app) {
  auto probe = app.try_state<platform::secure_input::SecureInputProbe>();
  return probe ? probe->find_holder() : std::nullopt;
}

SecureInputStatus snapshot_secure_input_status(AppHandle& app) {
  SecureInputStatus status;
  status.enabled = is_secure_input_enabled(app);
  auto state = app.try_state<SecureInputState>();
  if (!state) return status;
  {
    std::lock_guard lock(state->culprit_mutex);
    if (state->culprit) {
      status.culprit_pid = state->culprit->pid;
      status.culprit_name = state->culprit->name;
    }
  }
  std::lock_guard lock(state->fallback_mutex);
  status.sustained = state->sustained.load();
  status.fallback_active = !state->fallback.shadows.empty();
  status.covered_bindings = state->fallback.covered_bindings;
  status.degraded_bindings = state->fallback.degraded_bindings;
  status.uncovered_bindings = state->fallback.uncovered_bindings;
  status.recorder_blocked = state->recorder_blocked.load();
  return status;
}

EventPayload serialize_secure_input_status(const SecureInputStatus& status) {
  EventPayload out = EventPayload::object();
  out["enabled"] = status.enabled;
  out["sustained"] = status.sustained;
  out["culprit_pid"] = status.culprit_pid ? EventPayload(*status.culprit_pid) : EventPayload(nullptr);
  out["culprit_name"] = status.culprit_name ? EventPayload(*status.culprit_name) : EventPayload(nullptr);
  out["fallback_active"] = status.fallback_active;
  out["covered_bindings"] = status.covered_bindings;
  out["degraded_bindings"] = status.degraded_bindings;
  out["uncovered_bindings"] = status.uncovered_bindings;
  out["recorder_blocked"] = status.recorder_blocked;
  return out;
}

void emit_secure_input_changed(AppHandle& app) {
  if (Status sent =
          app.emit("secure-input-changed", serialize_secure_input_status(snapshot_secure_input_status(app)));
      !sent)
    LOG_ERROR(kTarget, "Failed to emit secure-input-changed: {}", sent.error());
}

}  // namespace parlen

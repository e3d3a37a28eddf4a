/*
 * Looks up the platform's autostart object in the app's managed state and enables or disables it;
 * a failed status becomes a log warning, so callers get nothing to check.
 */
#include "src/autostart/autostart.h"

#include "platform/autostart/autostart.h"
#include "src/utils/log.h"

namespace parlen {

namespace {
constexpr const char* kTarget = "parlen_app_lib::autostart";
}  // namespace

void apply_autostart_setting(AppHandle& app, bool enabled) {
  auto autostart = app.try_state<platform::autostart::Autostart>();
  if (!autostart) return;
  Status applied = enabled ? autostart->enable() : autostart->disable();
  if (!applied)
    LOG_WARN(kTarget, "Failed to apply autostart setting (enabled={}): {}", enabled, applied.error());
}

}  // namespace parlen

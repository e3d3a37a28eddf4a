/*
 * Starts one shortcut back end and answers which one serves the run. The own hook is tried only
 * where it is offered; if it is not, or its start fails, a flag in the managed state is set and
 * the shell's service starts instead. That flag outranks the stored setting when the active back
 * end is asked for.
 */
#include "src/shortcut/initialize.h"

#include "src/secure_input/fallback.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/bindings.h"
#include "src/shortcut/quiro_keys.h"
#include "src/shortcut/shell_service.h"
#include "src/shortcut/shortcut_support.h"
#include "src/utils/log.h"

namespace parlen {
namespace {

constexpr std::string_view kTarget = "parlen_app_lib::shortcut";

}  // namespace

KeyboardImplementation active_keyboard_implementation(AppHandle& app, const AppSettings& settings) {
  auto fallback = app.try_state<KeyboardRunFallback>();
  return fallback && fallback->active ? KeyboardImplementation::ShellService
                                      : settings.keyboard_implementation;
}

KeyboardImplementation active_keyboard_implementation(AppHandle& app) {
  return active_keyboard_implementation(app, load_stored_settings(app));
}

namespace {

void fall_back_for_this_run(AppHandle& app) {
  auto fallback = app.try_state<KeyboardRunFallback>();
  // An existing state object is reused, so those who already share it see the flag change.
  if (!fallback) {
    fallback = std::make_shared<KeyboardRunFallback>();
    app.manage(fallback);
  }
  // Set before the service starts, so that code asking for the active back end during the start is
  // told ShellService.
  fallback->active = true;
  init_service_shortcuts(app);
}

}  // namespace

void initialize_shortcuts(AppHandle& app) {
  if (app.try_state<ShortcutsInitialized>()) {
    LOG_DEBUG(kTarget, "Shortcuts already initialized");
    return;
  }
  AppSettings settings = load_stored_settings(app);
  if (settings.keyboard_implementation == KeyboardImplementation::ShellService) {
    init_service_shortcuts(app);
  } else if (!own_hook_offered(app)) {
    // The stored choice stays for the X11 sessions of the same user.
    LOG_WARN(kTarget, "{}; using the shell's shortcut service for this run", kOwnHookNotOffered);
    fall_back_for_this_run(app);
  } else if (Status started = init_quiro_keys_shortcuts(app); !started) {
    LOG_WARN(kTarget, "Own keyboard hook unavailable ({}); using the shell's shortcut service for this run",
             started.error());
    fall_back_for_this_run(app);
  }
  // Also reached after a fallback, so a later call returns early instead of starting a back end
  // again.
  app.manage(std::make_shared<ShortcutsInitialized>());
  // Has to follow the start, because only then is it settled whether the run fell back.
  apply_secure_input_fallback(app);
  LOG_INFO(kTarget, "Shortcuts initialized successfully");
}

}  // namespace parlen

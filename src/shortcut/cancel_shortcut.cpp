/*
 * Registers the cancel binding for the length of a recording and removes it afterwards. Both
 * public hand-overs go through one helper, which updates the secure-input bookkeeping on the
 * calling thread, chooses the back end and starts a detached task. The task reads the stored
 * binding when it runs, not when it is started. Callers get no result: a failed registration shows
 * up only in the log.
 */
#include "src/shortcut/cancel_shortcut.h"

#include <optional>
#include <thread>

#include "src/secure_input/fallback.h"
#include "src/secure_input/secure_input_state.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/initialize.h"
#include "src/shortcut/quiro_keys.h"
#include "src/shortcut/shell_service.h"
#include "src/shortcut/shortcut_support.h"
#include "src/utils/log.h"

namespace parlen {
namespace {

// Returns a copy, because the settings it is taken from end with this call. Without a "cancel"
// entry the result is empty, and the tasks then do nothing.
std::optional<ShortcutBinding> stored_cancel_binding(AppHandle& app) {
  AppSettings settings = load_stored_settings(app);
  auto it = settings.bindings.find("cancel");
  if (it == settings.bindings.end()) return std::nullopt;
  return it->second;
}

// A session without global shortcuts has nothing to register the cancel binding with; saying so
// at every dictation would only repeat the start's notice.
bool no_global_shortcuts(AppHandle& app) {
  return shortcut_provider(app) == platform::keys::ShortcutProvider::None;
}

// Taking a plain function pointer keeps the tasks free of captures; what they need they look up
// through the handle. The handle itself is captured by reference and has to outlive the task.
void spawn(AppHandle& app, void (*task)(AppHandle&)) {
  app.spawn_detached([&app, task] { task(app); });
}

}  // namespace

void spawn_register_cancel_quiro_keys(AppHandle& app) {
  spawn(app, [](AppHandle& task_app) {
    auto binding = stored_cancel_binding(task_app);
    auto state = quiro_keys_state(task_app);
    if (!binding || !state) return;
    if (Status registered = register_quiro_keys_shortcut(*state, *binding); !registered)
      LOG_ERROR("parlen_app_lib::shortcut::quiro_keys", "Failed to register cancel shortcut: {}",
                registered.error());
  });
}

void spawn_register_cancel_service(AppHandle& app) {
  spawn(app, [](AppHandle& task_app) {
    auto binding = stored_cancel_binding(task_app);
    if (!binding || no_global_shortcuts(task_app)) return;
    if (Status registered = register_service_shortcut(task_app, *binding); !registered)
      LOG_ERROR("parlen_app_lib::shortcut::shell_service", "Failed to register cancel shortcut: {}",
                registered.error());
  });
}

void spawn_unregister_cancel_quiro_keys(AppHandle& app) {
  spawn(app, [](AppHandle& task_app) {
    auto binding = stored_cancel_binding(task_app);
    auto state = quiro_keys_state(task_app);
    if (!binding || !state) return;
    (void)unregister_quiro_keys_shortcut(*state, binding->id);
  });
}

void spawn_unregister_cancel_service(AppHandle& app) {
  spawn(app, [](AppHandle& task_app) {
    auto binding = stored_cancel_binding(task_app);
    if (!binding || no_global_shortcuts(task_app)) return;
    (void)unregister_service_shortcut(task_app, *binding);  // logs its own failures
  });
}

namespace {

// Both hand-overs: the secure-input bookkeeping, then the (un)registration with the selected
// back end.
void hand_over_cancel_shortcut(AppHandle& app, bool to_recording) {
  if (auto secure = app.try_state<SecureInputState>()) {
    // Stored before the refresh is started, so a refresh that looks at the flag finds the new
    // value.
    secure->cancel_binding_active.store(to_recording);
    if (secure->sustained.load()) spawn_secure_input_fallback_refresh(app);
  }
  // Asks for the back end of this run, not the stored one: after a fallback the setting still says
  // QuiroKeys while the binding has to go to the service.
  const bool quiro_keys = active_keyboard_implementation(app) == KeyboardImplementation::QuiroKeys;
  if (to_recording) {
    quiro_keys ? spawn_register_cancel_quiro_keys(app) : spawn_register_cancel_service(app);
  } else {
    quiro_keys ? spawn_unregister_cancel_quiro_keys(app) : spawn_unregister_cancel_service(app);
  }
}

}  // namespace

void hand_over_cancel_shortcut_on_start(AppHandle& app) {
  hand_over_cancel_shortcut(app, true);
}

void take_back_cancel_shortcut(AppHandle& app) {
  hand_over_cancel_shortcut(app, false);
}

}  // namespace parlen

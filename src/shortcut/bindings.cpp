/*
 * Walks the stored bindings and takes each from, or gives it back to, the back end serving this
 * run. Settings, back end and hook state are read once per call, so one walk works on one
 * snapshot. The walks are not mirror images: suspending also covers the post-processing binding
 * while that feature is off.
 */
#include "src/shortcut/bindings.h"

#include "src/settings/settings_store.h"
#include "src/shortcut/held_shortcuts.h"
#include "src/shortcut/initialize.h"
#include "src/shortcut/quiro_keys.h"
#include "src/shortcut/shell_service.h"
#include "src/utils/log.h"

namespace parlen {
namespace {

constexpr std::string_view kTarget = "parlen_app_lib::shortcut";

}  // namespace

void suspend_all_shortcuts(AppHandle& app) {
  AppSettings settings = load_stored_settings(app);
  bool own_hook = active_keyboard_implementation(app, settings) == KeyboardImplementation::QuiroKeys;
  auto state = quiro_keys_state(app);
  for (const auto& [id, binding] : settings.bindings) {
    // Separate tasks register and remove the cancel binding around a recording, so this walk must
    // not disturb it.
    if (id == "cancel") continue;
    Status removed = own_hook ? (state ? unregister_quiro_keys_shortcut(*state, id)
                                       : Status(make_error("QuiroKeysState not initialized")))
                              : unregister_service_shortcut(app, binding);
    if (!removed)
      LOG_DEBUG(kTarget, "suspend_all_shortcuts: could not unregister '{}': {}", id, removed.error());
  }
}

void resume_all_shortcuts(AppHandle& app) {
  AppSettings settings = load_stored_settings(app);
  // Determined anew rather than remembered from the suspend, so the bindings go to the back end
  // that is active now.
  bool own_hook = active_keyboard_implementation(app, settings) == KeyboardImplementation::QuiroKeys;
  auto state = quiro_keys_state(app);
  for (const auto& [id, binding] : settings.bindings) {
    if (id == "cancel") continue;
    if (id == "transcribe_with_post_process" && !settings.post_process_enabled) continue;
    Status added = own_hook ? (state ? register_quiro_keys_shortcut(*state, binding)
                                     : Status(make_error("QuiroKeysState not initialized")))
                            : register_service_shortcut(app, binding);
    // Only the service's outcomes belong in the held list; a success is passed on too, because it
    // clears an earlier refusal.
    if (!own_hook) note_service_registration(app, id, binding.current_binding, added);
    if (!added) LOG_DEBUG(kTarget, "resume_all_shortcuts: could not register '{}': {}", id, added.error());
  }
}

}  // namespace parlen

/*
 * Routes a binding to one of two keyboard back ends, with one pair of functions taking the back
 * end from the caller and another looking it up in the settings. Any value other than ShellService
 * goes to the own hook.
 */
#include "src/lib/commands/active_backend.h"

#include "src/settings/settings_store.h"
#include "src/shortcut/initialize.h"
#include "src/shortcut/quiro_keys.h"
#include "src/shortcut/shell_service.h"

namespace parlen::commands {

namespace {

constexpr const char* kNoOwnHook = "QuiroKeysState not initialized";

}  // namespace

Status register_with_backend(AppHandle& app, KeyboardImplementation backend, const ShortcutBinding& binding) {
  if (backend == KeyboardImplementation::ShellService) return register_service_shortcut(app, binding);
  auto state = quiro_keys_state(app);
  // Without the hook's state the call fails with an error; it neither starts the hook nor falls
  // back to the shell service.
  if (!state) return make_error(kNoOwnHook);
  return register_quiro_keys_shortcut(*state, binding);
}

Status unregister_with_backend(AppHandle& app, KeyboardImplementation backend,
                               const ShortcutBinding& binding) {
  if (backend == KeyboardImplementation::ShellService) return unregister_service_shortcut(app, binding);
  auto state = quiro_keys_state(app);
  if (!state) return make_error(kNoOwnHook);
  // The own hook is told only the id, while the shell service gets the whole binding.
  return unregister_quiro_keys_shortcut(*state, binding.id);
}

Status register_with_active_backend(AppHandle& app, const ShortcutBinding& binding) {
  return register_with_backend(app, active_keyboard_implementation(app), binding);
}

// This follows the back end in force now. To remove a binding made under a different one, name
// that back end through unregister_with_backend.
Status unregister_with_active_backend(AppHandle& app, const ShortcutBinding& binding) {
  return unregister_with_backend(app, active_keyboard_implementation(app), binding);
}

}  // namespace parlen::commands

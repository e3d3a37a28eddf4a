#pragma once
// Registering one binding with the keyboard back end the stored settings name, read anew at
// each call: the own hook (which must have been started) or the shell's shortcut service.

#include "base/result.h"
#include "src/app/app_handle.h"
#include "src/settings/settings_types.h"

namespace parlen::commands {

Status register_with_backend(AppHandle& app, KeyboardImplementation backend, const ShortcutBinding& binding);
Status unregister_with_backend(AppHandle& app, KeyboardImplementation backend,
                               const ShortcutBinding& binding);

Status register_with_active_backend(AppHandle& app, const ShortcutBinding& binding);
Status unregister_with_active_backend(AppHandle& app, const ShortcutBinding& binding);

}  // namespace parlen::commands

#pragma once
// The shell-service shortcut back end: each binding's combination registered with the
// desktop shell's global-shortcut service, whose press and release notifications reach
// handle_shortcut_event. Also used by the cancel-binding tasks and the secure-input
// fallback. Registration runs on the main thread while the caller waits.

#include <string>
#include <string_view>

#include "base/result.h"
#include "src/app/app_handle.h"
#include "src/settings/settings_types.h"

namespace parlen {

Status validate_service_shortcut(std::string_view text);
Status register_service_shortcut(AppHandle& app, const ShortcutBinding& binding);
Status unregister_service_shortcut(AppHandle& app, const ShortcutBinding& binding);
void init_service_shortcuts(AppHandle& app);

}  // namespace parlen

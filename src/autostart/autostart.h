#pragma once
// Makes the login item agree with the setting autostart_enabled. Idempotent; every failure
// is logged and swallowed (target parlen_app_lib::autostart).

#include "src/app/app_handle.h"

namespace parlen {

// Needs a platform::autostart::Autostart in the managed state; does nothing without one.
void apply_autostart_setting(AppHandle& app, bool enabled);

}  // namespace parlen

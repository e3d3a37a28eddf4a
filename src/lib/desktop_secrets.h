#pragma once
// The settings store options of the desktop application: API keys in the session's
// Secret Service, read off the main thread, except in portable mode, where everything stays
// beside the executable.

#include "src/settings/settings_store.h"

namespace parlen {

SettingsStoreOptions desktop_settings_store_options(bool portable_mode);

}  // namespace parlen

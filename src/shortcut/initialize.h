#pragma once
// Starting the shortcut back end the settings select, once per process, once onboarding
// is complete.

#include "src/app/app_handle.h"

namespace parlen {

// Starts the selected back end; when the own hook cannot start, switches the stored
// selection to the shell's service and starts that instead.
void initialize_shortcuts(AppHandle& app);

}  // namespace parlen

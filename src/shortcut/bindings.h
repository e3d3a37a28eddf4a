#pragma once
// All bindings at once, with the back end the settings select: taken away while a new
// shortcut is recorded, and put back afterwards.

#include "src/app/app_handle.h"

namespace parlen {

// Marker in the managed state: the shortcut back end has been started.
struct ShortcutsInitialized {};

// Unregisters every stored binding except cancel; failures are logged and skipped.
void suspend_all_shortcuts(AppHandle& app);
// Registers every stored binding except cancel (and the post-processing binding while
// post-processing is off); failures are logged and skipped.
void resume_all_shortcuts(AppHandle& app);

}  // namespace parlen

#pragma once

#include "src/app/app_handle.h"

namespace parlen {

// Aborts whatever dictation runs: the cancel shortcut and the recording go, the live preview
// stops, the tray and overlay return to idle, and the coordinator is told. Any thread; runs
// every step even when nothing was under way.
void cancel_current_operation(AppHandle& app);

}  // namespace parlen

#pragma once
// While the own hook is selected and secure input has lasted, each keyed binding is
// registered a second time with the shell's shortcut service (a "shadow"). One run
// computes the shadows that should exist, reconciles them with those that do, records the
// outcome (covered, degraded, uncovered, immune) and publishes it.

#include "src/app/app_handle.h"

namespace parlen {

void apply_secure_input_fallback(AppHandle& app);
// One run on a detached thread; returns at once.
void spawn_secure_input_fallback_refresh(AppHandle& app);

}  // namespace parlen

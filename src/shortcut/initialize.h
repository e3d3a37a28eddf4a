#pragma once
// Starting the shortcut back end the settings select, once per process, once onboarding
// is complete.

#include <atomic>

#include "src/app/app_handle.h"
#include "src/settings/settings_types.h"

namespace parlen {

// Starts the selected back end; when the own hook cannot start, the shell's service serves
// this run instead. The stored selection stays: a failure at start is often passing (the
// display not yet ready at login), and the next start tries the own hook again.
void initialize_shortcuts(AppHandle& app);

// Why the own hook is not offered in a Wayland session.
inline constexpr const char* kOwnHookNotOffered =
    "The own keyboard hook watches X input, which a Wayland session does not give it";

// Set for the run whose own hook could not start; cleared by a switch of back end.
struct KeyboardRunFallback {
  std::atomic<bool> active{false};
};

// The back end serving this run: the stored selection, unless the run fell back.
KeyboardImplementation active_keyboard_implementation(AppHandle& app);
KeyboardImplementation active_keyboard_implementation(AppHandle& app, const AppSettings& settings);

}  // namespace parlen

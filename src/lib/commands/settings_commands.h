#pragma once
// The settings-change commands of the settings pages: each loads the settings, stores one
// field, saves them, applies the field's side effect and sends its event.

#include "src/lib/invoke/command_table.h"

namespace parlen::commands {

void install_settings_commands(CommandTable& table);

// Moves the overlay panel to where the stored settings put it, on the main thread; returns at
// once.
void reposition_overlay_on_main_thread(AppHandle& app);

// "Update checks are disabled by system configuration (PARLEN_DISABLE_UPDATER)".
extern const char* const kUpdateChecksLockedText;

}  // namespace parlen::commands

#pragma once
// The shortcut binding commands (change, reset, suspend and resume, back-end switch, key
// recording of the own hook) and the two initialisation commands the main page calls once
// onboarding is complete.

#include <string_view>

#include "base/result.h"
#include "src/lib/invoke/command_table.h"
#include "src/settings/settings_types.h"

namespace parlen::commands {

// Whether the back end can take this key combination: the shell service's own check, or for
// the own hook a text that is not blank and that its parser accepts.
Status check_shortcut_for(KeyboardImplementation backend, std::string_view shortcut);

void install_shortcut_commands(CommandTable& table);
void install_initialization_commands(CommandTable& table);

}  // namespace parlen::commands

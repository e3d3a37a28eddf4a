#pragma once
// The accelerator and compute-device commands: the stored choices (taken up by the next model
// load) and the list of what this build and machine offer.

#include "src/lib/invoke/command_table.h"

namespace parlen::commands {

void install_accelerator_commands(CommandTable& table);

}  // namespace parlen::commands

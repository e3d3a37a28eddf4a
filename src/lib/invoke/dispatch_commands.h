#pragma once
// The small commands the dispatch answers itself: is_laptop, is_portable, the three folder
// openers, get_model_load_status and cancel_download.

#include <memory>

#include "src/lib/invoke/command_table.h"
#include "src/lib/invoke/dispatch.h"

namespace parlen {

void install_dispatch_commands(CommandTable& table);

// The invoke dispatch with every command of the protocol: the dispatch's own commands and
// stubs for the rest, which their subsystems replace through table().set_handler.
std::shared_ptr<InvokeDispatch> build_invoke_dispatch();

}  // namespace parlen

#pragma once
// Every application command handler, installed into the dispatch's table. Commands whose work
// belongs to a subsystem that is not part of this build keep answering through a seam that
// says so.

#include <memory>

#include "src/lib/invoke/dispatch.h"

namespace parlen {

void install_app_commands(CommandTable& table);

// The dispatch of the running application: the dispatch's own commands and every handler.
std::shared_ptr<InvokeDispatch> build_app_dispatch();

}  // namespace parlen

#include "src/lib/commands/app_command_set.h"

#include "src/lib/commands/settings_commands.h"
#include "src/lib/invoke/dispatch_commands.h"

namespace parlen {

void install_app_commands(CommandTable& table) {
  commands::install_settings_commands(table);
}

std::shared_ptr<InvokeDispatch> build_app_dispatch() {
  auto dispatch = build_invoke_dispatch();
  install_app_commands(dispatch->table());
  return dispatch;
}

}  // namespace parlen

#include "src/lib/commands/app_command_set.h"

#include "src/lib/commands/accelerator_commands.h"
#include "src/lib/commands/application_commands.h"
#include "src/lib/commands/manager_commands.h"
#include "src/lib/commands/post_process_commands.h"
#include "src/lib/commands/settings_commands.h"
#include "src/lib/commands/shortcut_commands.h"
#include "src/lib/invoke/dispatch_commands.h"

namespace parlen {

void install_app_commands(CommandTable& table) {
  commands::install_settings_commands(table);
  commands::install_shortcut_commands(table);
  commands::install_post_process_commands(table);
  commands::install_initialization_commands(table);
  commands::install_accelerator_commands(table);
  commands::install_application_commands(table);
  commands::install_manager_commands(table);
}

std::shared_ptr<InvokeDispatch> build_app_dispatch() {
  auto dispatch = build_invoke_dispatch();
  install_app_commands(dispatch->table());
  return dispatch;
}

}  // namespace parlen

#include "src/lib/commands/app_command_set.h"

#include <string_view>

#include "src/lib/commands/accelerator_commands.h"
#include "src/lib/commands/application_commands.h"
#include "src/lib/commands/manager_commands.h"
#include "src/lib/commands/post_process_commands.h"
#include "src/lib/commands/settings_commands.h"
#include "src/lib/commands/shortcut_commands.h"
#include "src/lib/invoke/dispatch_commands.h"

namespace parlen {

namespace {

// Async commands whose handlers wait on the network, the disk or a model load: they go to
// the blocking pool, so they never hold up the few workers the quick ones run on.
constexpr std::string_view kBlockingCommands[] = {
    "download_model",
    "delete_model",
    "set_active_model",
    "rescan_local_models",
    "retry_history_entry_transcription",
    "fetch_post_process_models",
    "get_available_accelerators",
    "change_vad_backend_setting",
    "play_test_sound",
    "run_keyboard_diagnostic",
};

}  // namespace

void install_app_commands(CommandTable& table) {
  commands::install_settings_commands(table);
  commands::install_shortcut_commands(table);
  commands::install_post_process_commands(table);
  commands::install_initialization_commands(table);
  commands::install_accelerator_commands(table);
  commands::install_application_commands(table);
  commands::install_manager_commands(table);
  for (std::string_view name : kBlockingCommands) table.set_blocking(name);
}

std::shared_ptr<InvokeDispatch> build_app_dispatch() {
  auto dispatch = build_invoke_dispatch();
  install_app_commands(dispatch->table());
  return dispatch;
}

}  // namespace parlen

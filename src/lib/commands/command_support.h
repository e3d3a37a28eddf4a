#pragma once
// Small helpers shared by the command handlers: the null reply (or a status's error), saving a
// changed settings record, and the "settings-changed" event.

#include <functional>
#include <string_view>

#include "src/lib/invoke/command_table.h"
#include "src/settings/settings_types.h"

namespace parlen::commands {

inline CommandReply null_reply() {
  return nlohmann::ordered_json(nullptr);
}

// The null reply when `status` holds, its error otherwise.
inline CommandReply reply(const Status& status) {
  if (!status) return make_error(status.error());
  return null_reply();
}

// Writes the record; a failed write becomes the call's error "Failed to save settings: {}".
Status save_settings(AppHandle& app, const AppSettings& settings);
// Loads the settings, applies `change` and saves them; the call's reply on failure.
Status change_settings(AppHandle& app, const std::function<void(AppSettings&)>& change);

// Sends "settings-changed" {setting, value} to every window; a failure to send is ignored.
void emit_settings_changed(AppHandle& app, std::string_view setting, const nlohmann::ordered_json& value);

// A handler that only reads its checked arguments and the application.
using SimpleHandler = std::function<CommandReply(AppHandle& app, const nlohmann::json& args)>;
void install(CommandTable& table, std::string_view name, SimpleHandler handler);

}  // namespace parlen::commands

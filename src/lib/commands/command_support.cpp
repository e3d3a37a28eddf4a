/*
 * Gives the command handlers one way to save settings, announce a change and register themselves.
 * A change is a load, an edit of the local record and a save, in that order.
 */
#include "src/lib/commands/command_support.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "src/settings/settings_store.h"

namespace parlen::commands {

Status save_settings(AppHandle& app, const AppSettings& settings) {
  if (auto written = try_write_settings(app, settings); !written)
    return make_error(fmt::format("Failed to save settings: {}", written.error()));
  return {};
}

// `change` runs exactly once and before this returns, so callers may capture their locals by
// reference.
Status change_settings(AppHandle& app, const std::function<void(AppSettings&)>& change) {
  AppSettings settings = load_stored_settings(app);
  change(settings);
  return save_settings(app, settings);
}

void emit_settings_changed(AppHandle& app, std::string_view setting, const nlohmann::ordered_json& value) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["setting"] = setting;
  payload["value"] = value;
  (void)app.emit("settings-changed", payload);
}

void install(CommandTable& table, std::string_view name, SimpleHandler handler) {
  const bool known =
      table.set_handler(name, [handler = std::move(handler)](CommandCall& call) -> CommandReply {
        return handler(call.app, call.args);
      });
  // A handler can only be attached to a name the table already knows. A mismatch ends the process
  // during installation, so it cannot surface later as a failing call.
  if (!known) {
    // A string_view need not end in a null byte, hence the explicit length.
    std::fprintf(stderr, "no command %.*s in the table\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
}

}  // namespace parlen::commands

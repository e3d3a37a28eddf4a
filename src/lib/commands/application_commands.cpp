/*
 * Binds the application-wide commands to their handlers, each a short lambda that fetches what it
 * needs from the application, calls the subsystem and turns the result into JSON or an error text.
 * Settings are read afresh from the store on each call that needs them, so the handlers keep no
 * state between calls. The log reader is a separate function that takes any path and size, and the
 * diagnostic command applies it to the log file.
 */
#include "src/lib/commands/application_commands.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/utf8.h"
#include "bridge/apple_intelligence/apple_intelligence.h"
#include "platform/session/desktop_session.h"
#include "src/lib/commands/command_support.h"
#include "src/lib/desktop/cancel_operation.h"
#include "src/lib/desktop/main_window.h"
#include "src/lib/env_switches.h"
#include "src/lib/log_settings.h"
#include "src/secure_input/keyboard_diagnostic.h"
#include "src/secure_input/secure_input_state.h"
#include "src/settings/defaults.h"
#include "src/settings/enum_names.h"
#include "src/settings/json_form.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/held_shortcuts.h"
#include "src/tray/tray.h"
#include "src/utils/log.h"
#include "src/utils/log_service.h"

namespace parlen::commands {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kModelsTarget = "parlen_app_lib::commands::models";

ordered_json settings_reply(const AppSettings& settings) {
  // The serializer returns text; parsing it into ordered_json keeps the keys in the order it wrote
  // them.
  return ordered_json::parse(serialize_app_settings(settings));
}

}  // namespace

// Seeks to the end to learn the size, then back to where the tail begins, so the memory used is
// bounded by max_bytes however large the file is. An empty file gives an empty string, not an
// error.
Result<std::string> read_file_tail(const std::filesystem::path& file, size_t max_bytes) {
  auto failed = [&](std::string_view why) {
    return make_error(fmt::format("Failed to read log file {}: {}", file.string(), why));
  };
  // Binary mode keeps byte offsets and the byte count exact, which the seek arithmetic below
  // relies on.
  std::ifstream in(file, std::ios::binary);
  if (!in) return failed(std::strerror(errno));
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg reports failure as -1; passing that on would give a nonsensical buffer size.
  if (size < 0) return failed("cannot tell its size");
  // With max_bytes 150000, a file of 200000 bytes is read from offset 50000, and one of 1000 bytes
  // from 0. The comparison is made in the signed type and comes first, so the subtraction cannot
  // go below zero.
  const std::streamoff start = size > static_cast<std::streamoff>(max_bytes) ? size - max_bytes : 0;
  in.seekg(start);
  std::string bytes(static_cast<size_t>(size - start), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Only a real I/O error counts as failure. A file that became shorter since it was measured ends
  // the read early, which sets eof and fail but not bad.
  if (in.bad()) return failed(std::strerror(errno));
  // Cuts the buffer to what was really read, so a short read leaves no trailing zero bytes in the
  // text.
  bytes.resize(static_cast<size_t>(in.gcount()));
  // The tail may start in the middle of a multi-byte character; the lossy conversion keeps such a
  // fragment from making the text invalid for JSON.
  return utf8_lossy(bytes);
}

void install_application_commands(CommandTable& table) {
  install(table, "get_secure_input_status", [](AppHandle& app, const json&) -> CommandReply {
    return serialize_secure_input_status(snapshot_secure_input_status(app));
  });
  install(table, "get_held_shortcuts", [](AppHandle& app, const json&) -> CommandReply {
    return serialize_held_shortcuts(held_shortcuts(app));
  });
  install(table, "run_keyboard_diagnostic", [](AppHandle& app, const json& args) -> CommandReply {
    std::optional<uint32_t> duration;
    // A null duration is passed on as an empty optional, leaving the choice of length to the
    // diagnostic.
    if (!args.at("durationSecs").is_null()) duration = args.at("durationSecs").get<uint32_t>();
    auto report = run_keyboard_diagnostic(app, duration);
    if (!report) return make_error(report.error());
    return serialize_keyboard_diagnostic(*report);
  });
  install(table, "trigger_update_check", [](AppHandle& app, const json&) -> CommandReply {
    // With checks switched off by the user or by the environment, the call succeeds without
    // sending the event, so the page sees no error.
    if (!load_stored_settings(app).update_checks_enabled || updater_disabled_by_env()) return null_reply();
    if (auto sent = app.emit("check-for-updates"); !sent) return make_error(sent.error());
    return null_reply();
  });
  install(table, "get_desktop_session", [](AppHandle& app, const json&) -> CommandReply {
    auto session = app.try_state<platform::session::DesktopSession>();
    // A run without a registered session still answers with a text, so the page needs no null
    // case.
    return ordered_json(session ? platform::session::describe_session(*session)
                                : "no desktop (headless run)");
  });
  // Why no tray host was found is dropped here; the page learns only yes or no.
  install(table, "is_tray_host_available",
          [](AppHandle& app, const json&) -> CommandReply { return ordered_json(find_tray_host(app).ok()); });
  install(table, "show_main_window_command", [](AppHandle& app, const json&) -> CommandReply {
    show_main_window(app);
    return null_reply();
  });
  install(table, "cancel_operation", [](AppHandle& app, const json&) -> CommandReply {
    cancel_current_operation(app);
    return null_reply();
  });
  install(table, "is_update_checks_locked",
          [](AppHandle&, const json&) -> CommandReply { return ordered_json(updater_disabled_by_env()); });
  install(table, "get_app_dir_path", [](AppHandle& app, const json&) -> CommandReply {
    auto folder = app.app_data_dir();
    if (!folder) return make_error(fmt::format("Failed to get app data directory: {}", folder.error()));
    // A folder name need not be valid UTF-8, which a JSON string must be. Invalid bytes are
    // replaced, so the text can differ from the real path in that case.
    return ordered_json(utf8_lossy(folder->string()));
  });
  install(table, "get_app_settings", [](AppHandle& app, const json&) -> CommandReply {
    // The page shows the stored keys: their read at start is given its moment.
    (void)wait_for_stored_api_keys(app);
    return settings_reply(load_stored_settings(app));
  });
  install(table, "get_default_settings",
          [](AppHandle&, const json&) -> CommandReply { return settings_reply(build_default_settings()); });
  install(table, "get_log_dir_path", [](AppHandle& app, const json&) -> CommandReply {
    auto folder = app.app_log_dir();
    if (!folder) return make_error(fmt::format("Failed to get log directory: {}", folder.error()));
    return ordered_json(utf8_lossy(folder->string()));
  });
  install(table, "set_log_level", [](AppHandle& app, const json& args) -> CommandReply {
    auto level = parse_log_level(args.at("level").get<std::string>());
    if (!level) return make_error(level.error());
    // The running level changes before the save, so it is in force at once and stays so even when
    // the save fails and the call returns an error.
    log::FILE_LOG_LEVEL = log_level_number(*level);
    if (auto saved = change_settings(app, [&](AppSettings& s) { s.log_level = *level; }); !saved)
      return make_error(saved.error());
    return null_reply();
  });
  install(table, "check_apple_intelligence_available", [](AppHandle&, const json&) -> CommandReply {
    return ordered_json(is_apple_intelligence_available() == 1);
  });
  install(table, "skip_onboarding", [](AppHandle& app, const json&) -> CommandReply {
    AppSettings settings = load_stored_settings(app);
    // Calling this again after onboarding is complete succeeds without another write.
    if (settings.onboarding_completed) return null_reply();
    settings.onboarding_completed = true;
    if (auto saved = save_settings(app, settings); !saved) {
      // The page keeps its step and says so; a success here would show onboarding again next start.
      LOG_ERROR(kModelsTarget, "skip_onboarding: {}", saved.error());
      return make_error(saved.error());
    }
    LOG_INFO(kModelsTarget, "Onboarding skipped without a model");
    return null_reply();
  });
  install(table, "read_diagnostic_log", [](AppHandle& app, const json&) -> CommandReply {
    auto folder = app.app_log_dir();
    if (!folder) return make_error(fmt::format("Failed to resolve log directory: {}", folder.error()));
    auto tail = read_file_tail(*folder / "parlen.log", kDiagnosticTailBytes);
    if (!tail) return make_error(tail.error());
    return ordered_json(*tail);
  });
}

}  // namespace parlen::commands

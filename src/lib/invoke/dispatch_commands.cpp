/*
 * Gives a CommandTable the handlers of a few small commands and builds the dispatch around that
 * table. The folder commands first work out a path as a Result and pass it to open_folder, which
 * words both kinds of failure and calls the opener. Managers and the opener are looked up in the
 * application handle on each call, so a command still answers when one of them is not there.
 */
#include "src/lib/invoke/dispatch_commands.h"

#include <fmt/format.h>

#include "platform/opener/opener.h"
#include "platform/power/power_supply.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/transcription/transcription_manager.h"
#include "src/portable/app_dirs.h"
#include "src/portable/portable.h"

namespace parlen {

namespace {

using nlohmann::ordered_json;

// The log folder: "logs" in the portable data folder, else the platform's log folder.
Result<std::filesystem::path> log_folder() {
  if (auto portable = portable_data_dir()) return *portable / "logs";
  return resolve_app_log_dir();
}

// Takes the folder as a Result so that failing to find it and failing to open it get different
// texts. Both texts are fmt patterns with one {} for the cause; as they arrive at run time they
// need fmt::runtime, and a malformed one throws when it is used, not when it is compiled.
CommandReply open_folder(AppHandle& app, Result<std::filesystem::path> folder, std::string_view find_failure,
                         std::string_view open_failure) {
  if (!folder) return make_error(fmt::format(fmt::runtime(find_failure), folder.error()));
  auto opener = app.try_state<platform::opener::Opener>();
  if (!opener) return make_error(fmt::format(fmt::runtime(open_failure), "no opener in this run"));
  if (auto opened = opener->open_path(*folder); !opened)
    return make_error(fmt::format(fmt::runtime(open_failure), opened.error()));
  // Success carries no data, so the page receives null.
  return ordered_json(nullptr);
}

}  // namespace

void install_dispatch_commands(CommandTable& table) {
  table.set_handler("is_laptop", [](CommandCall&) -> CommandReply {
    return ordered_json(platform::power::has_internal_battery());
  });
  table.set_handler("is_portable", [](CommandCall&) -> CommandReply { return ordered_json(is_portable()); });
  table.set_handler("open_log_dir", [](CommandCall& call) -> CommandReply {
    return open_folder(call.app, log_folder(), "Failed to get log directory: {}",
                       "Failed to open log directory: {}");
  });
  table.set_handler("open_app_data_dir", [](CommandCall& call) -> CommandReply {
    return open_folder(call.app, resolve_app_data_dir(), "Failed to get app data directory: {}",
                       "Failed to open app data directory: {}");
  });
  table.set_handler("open_recordings_folder", [](CommandCall& call) -> CommandReply {
    auto data = resolve_app_data_dir();
    // Both branches name the Result type because a path and an error have no common type for the
    // conditional. The error is passed on as it is, and open_folder puts the find text around it.
    Result<std::filesystem::path> recordings =
        data ? Result<std::filesystem::path>(*data / "recordings")
             : Result<std::filesystem::path>(std::move(data).take_error());
    return open_folder(call.app, std::move(recordings), "Failed to get app data directory: {}",
                       "Failed to open recordings folder: {}");
  });
  // Where a model file put there by hand is found: the way on when the model hub cannot be reached.
  table.set_handler("open_models_folder", [](CommandCall& call) -> CommandReply {
    auto models = call.app.try_state<ModelManager>();
    Result<std::filesystem::path> folder =
        models ? Result<std::filesystem::path>(models->models_dir())
               : Result<std::filesystem::path>(make_error("no model manager"));
    return open_folder(call.app, std::move(folder), "Failed to get models folder: {}",
                       "Failed to open models folder: {}");
  });
  table.set_handler("get_model_load_status", [](CommandCall& call) -> CommandReply {
    auto transcription = call.app.try_state<TranscriptionManager>();
    ordered_json status = ordered_json::object();
    // A non-zero holder token counts as loaded even when has_engine() is false. Without a
    // transcription manager the answer is false and not an error.
    const bool loaded =
        transcription && (transcription->has_engine() || transcription->engine_holder_token() != 0);
    status["is_loaded"] = loaded;
    std::optional<std::string> current = transcription ? transcription->get_current_model() : std::nullopt;
    // The key is present in each answer, with null when there is no current model.
    status["current_model"] = current ? ordered_json(*current) : ordered_json(nullptr);
    return status;
  });
  table.set_handler("cancel_download", [](CommandCall& call) -> CommandReply {
    // at() throws on a missing key, so this relies on the command table declaring modelId. Without
    // a model manager there is nothing to cancel and the answer is null as well.
    if (auto models = call.app.try_state<ModelManager>()) models->cancel_download(call.args.at("modelId"));
    return ordered_json(nullptr);
  });
}

std::shared_ptr<InvokeDispatch> build_invoke_dispatch() {
  CommandTable table = build_command_table();
  // Must come before the move below, which leaves this table empty-handed for further changes.
  install_dispatch_commands(table);
  return std::make_shared<InvokeDispatch>(std::move(table));
}

}  // namespace parlen

/*
 * Connects the model, audio and history commands to the managers held in the application's managed
 * state. Each call looks its manager up anew and answers with an error text when there is none, so
 * installing the commands does not require the managers to exist yet. Command bodies live in their
 * subsystems; the lambdas here unpack arguments and convert results. Retrying a history entry also
 * needs a transcriber and a post-processing step, which two small adapters supply unless others
 * are registered.
 */
#include "src/lib/commands/manager_commands.h"

#include <fmt/format.h>

#include "src/actions/post_process.h"
#include "src/commands/audio_commands.h"
#include "src/commands/models/download_commands.h"
#include "src/commands/models/model_commands.h"
#include "src/lib/commands/command_support.h"
#include "src/managers/history/history_manager.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/model/transcription_port.h"
#include "src/managers/transcription/transcription_manager.h"
#include "src/settings/enum_names.h"
#include "src/settings/settings_store.h"
#include "src/utils/log.h"

namespace parlen::commands {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The managers are registered at start-up before any page can call; a missing one means
// the command's subsystem is not part of this run.
template <class T>
Result<std::shared_ptr<T>> managed(AppHandle& app, std::string_view what) {
  // The caller receives shared ownership, so the manager outlives the command using it even if it
  // is taken out of the managed state meanwhile. `what` appears only in the error text.
  if (auto value = app.try_state<T>()) return value;
  return make_error(fmt::format("The {} is not available in this run", what));
}

// Lets the history retry code, which knows only the SampleTranscriber interface, use the real
// transcription manager. It shares ownership of the manager, so the adapter can be held as long as
// needed.
class ManagerTranscriber : public SampleTranscriber {
 public:
  explicit ManagerTranscriber(std::shared_ptr<TranscriptionManager> manager) : manager_(std::move(manager)) {}
  void initiate_model_load() override { manager_->initiate_model_load(); }
  Result<std::string> transcribe_samples(std::vector<float> samples) override {
    // The samples are moved through, which avoids copying what can be a long recording.
    return manager_->transcribe_samples(std::move(samples));
  }

 private:
  std::shared_ptr<TranscriptionManager> manager_;
};

// Runs a transcript through the output processing of the pipeline behind the PostProcessStep
// interface. It has no state of its own, so a new one can be made for each retry.
class PipelinePostProcess : public PostProcessStep {
 public:
  PostProcessOutcome post_process_transcription(AppHandle& app, const std::string& transcript,
                                                bool post_process_requested) override {
    auto output = process_transcription_output(app, transcript, post_process_requested);
    // When the pipeline yields no output, the raw transcript stands as the final text and the two
    // empty optionals record that no post-processing took place. A retry therefore keeps its
    // transcription.
    if (!output) return {transcript, std::nullopt, std::nullopt};
    return {output->final_text, output->post_processed_text, output->post_process_prompt};
  }
};

void install_model_commands(CommandTable& table) {
  install(table, "get_available_models", [](AppHandle& app, const json&) -> CommandReply {
    auto models = managed<ModelManager>(app, "model manager");
    if (!models) return make_error(models.error());
    // The model command returns JSON text, which is parsed so that the page receives a structure
    // and not a quoted string.
    return ordered_json::parse(get_available_models_reply(**models));
  });
  install(table, "get_model_info", [](AppHandle& app, const json& args) -> CommandReply {
    auto models = managed<ModelManager>(app, "model manager");
    if (!models) return make_error(models.error());
    return ordered_json::parse(get_model_info_reply(**models, args.at("modelId").get<std::string>()));
  });
  install(table, "download_model", [](AppHandle& app, const json& args) -> CommandReply {
    auto models = managed<ModelManager>(app, "model manager");
    if (!models) return make_error(models.error());
    return reply(download_model(**models, args.at("modelId").get<std::string>()));
  });
  install(table, "delete_model", [](AppHandle& app, const json& args) -> CommandReply {
    auto models = managed<ModelManager>(app, "model manager");
    if (!models) return make_error(models.error());
    // The lookup is by the TranscriptionPort type, which is a separate registration from the
    // TranscriptionManager used by retranscription_services. Both lookups come before the
    // deletion, so a missing port means nothing has been deleted.
    auto transcription = managed<TranscriptionPort>(app, "transcription manager");
    if (!transcription) return make_error(transcription.error());
    return reply(delete_model(app, **models, **transcription, args.at("modelId").get<std::string>()));
  });
  install(table, "set_active_model", [](AppHandle& app, const json& args) -> CommandReply {
    auto models = managed<ModelManager>(app, "model manager");
    if (!models) return make_error(models.error());
    // As with deletion, both parts must be present before the active model is touched.
    auto transcription = managed<TranscriptionPort>(app, "transcription manager");
    if (!transcription) return make_error(transcription.error());
    return reply(set_active_model(app, **models, **transcription, args.at("modelId").get<std::string>()));
  });
  // This needs only the application, so it answers even in a run without a model manager.
  install(table, "get_current_model",
          [](AppHandle& app, const json&) -> CommandReply { return ordered_json(get_current_model(app)); });
  install(table, "get_transcription_model_status", [](AppHandle& app, const json&) -> CommandReply {
    auto transcription = managed<TranscriptionPort>(app, "transcription manager");
    if (!transcription) return make_error(transcription.error());
    auto current = get_transcription_model_status(**transcription);
    // No current model is a normal answer and goes out as null, whereas a missing transcription
    // manager is an error.
    return current ? ordered_json(*current) : ordered_json(nullptr);
  });
  install(table, "is_model_loading", [](AppHandle& app, const json&) -> CommandReply {
    auto transcription = managed<TranscriptionPort>(app, "transcription manager");
    if (!transcription) return make_error(transcription.error());
    return ordered_json(is_model_loading(**transcription));
  });
  install(table, "rescan_local_models", [](AppHandle& app, const json&) -> CommandReply {
    auto models = managed<ModelManager>(app, "model manager");
    if (!models) return make_error(models.error());
    return reply(rescan_local_models(**models));
  });
  install(table, "set_model_unload_timeout", [](AppHandle& app, const json& args) -> CommandReply {
    // The argument was checked against the names; the idle watcher reads the setting itself.
    auto timeout = parse_enum_name<ModelUnloadTimeout>(args.at("timeout").get<std::string>());
    if (!timeout) return make_error(timeout.error());
    // A failed save is only logged, and the page still gets the null reply. A caller that must
    // know whether the value was stored has to read the settings back.
    if (auto saved = change_settings(app, [&](AppSettings& s) { s.model_unload_timeout = *timeout; }); !saved)
      LOG_ERROR("parlen_app_lib::commands", "set_model_unload_timeout: {}", saved.error());
    return null_reply();
  });
  install(table, "unload_model_manually", [](AppHandle& app, const json&) -> CommandReply {
    auto transcription = managed<TranscriptionPort>(app, "transcription manager");
    if (!transcription) return make_error(transcription.error());
    (*transcription)->unload_model();
    return null_reply();
  });
}

// The names and handlers come from the audio subsystem's own list, so adding a command there needs
// no line here. Its name must exist in the command table, though, or install aborts.
void install_audio_commands(CommandTable& table) {
  for (const AudioCommand& command : audio_commands()) {
    // The VAD back-end change is one of them; its table entry already runs it as a task.
    install(table, command.name,
            [handler = command.handler](AppHandle& app, const json& args) -> CommandReply {
              // The handler was copied into the lambda, which therefore does not depend on the
              // loop's `command` reference once installation is over.
              return handler(app, args);
            });
  }
}

void install_history_commands(CommandTable& table) {
  // Wraps a body that wants a HistoryManager into an ordinary handler. The shared pointer stays in
  // the wrapper's frame while the body runs, so the reference handed over remains valid; a body
  // must not keep it beyond the call. Bodies are captured by value because the handlers outlive
  // this function.
  auto with_history = [](auto body) {
    return [body](AppHandle& app, const json& args) -> CommandReply {
      auto history = app.try_state<history::HistoryManager>();
      if (!history) return make_error("The history manager is not available in this run");
      return body(app, *history, args);
    };
  };
  install(table, "get_history_entries",
          with_history([](AppHandle&, history::HistoryManager& history, const json& args) -> CommandReply {
            // Null for either argument becomes an empty optional, which leaves the starting point
            // or page size to the history code. Both keys must still be present, since at() throws
            // on a missing one.
            std::optional<int64_t> cursor;
            std::optional<uint64_t> limit;
            if (!args.at("cursor").is_null()) cursor = args.at("cursor").get<int64_t>();
            if (!args.at("limit").is_null()) limit = args.at("limit").get<uint64_t>();
            auto page = get_history_entries(history, cursor, limit);
            if (!page) return make_error(page.error());
            return history::to_json(*page);
          }));
  install(table, "toggle_history_entry_saved",
          with_history([](AppHandle&, history::HistoryManager& history, const json& args) -> CommandReply {
            return reply(toggle_history_entry_saved(history, args.at("id").get<int64_t>()));
          }));
  install(table, "delete_history_entry",
          with_history([](AppHandle&, history::HistoryManager& history, const json& args) -> CommandReply {
            return reply(delete_history_entry(history, args.at("id").get<int64_t>()));
          }));
  install(table, "get_audio_file_path",
          with_history([](AppHandle&, history::HistoryManager& history, const json& args) -> CommandReply {
            auto path = get_audio_file_path(history, args.at("fileName").get<std::string>());
            if (!path) return make_error(path.error());
            return ordered_json(*path);
          }));
  install(
      table, "update_history_limit",
      with_history([](AppHandle& app, history::HistoryManager& history, const json& args) -> CommandReply {
        return reply(update_history_limit(app, history, args.at("limit").get<uint64_t>()));
      }));
  install(
      table, "update_recording_retention_period",
      with_history([](AppHandle& app, history::HistoryManager& history, const json& args) -> CommandReply {
        return reply(update_recording_retention_period(app, history, args.at("period").get<std::string>()));
      }));
  install(
      table, "retry_history_entry_transcription",
      with_history([](AppHandle& app, history::HistoryManager& history, const json& args) -> CommandReply {
        // `services` lives until the retry returns, which matters because the post-processing step
        // is passed as a plain reference into it.
        auto services = retranscription_services(app);
        if (!services) return make_error(kRetranscriptionUnavailable);
        return reply(retry_history_entry_transcription(
            app, history, services->transcriber, *services->post_process, args.at("id").get<int64_t>()));
      }));
}

}  // namespace

// A registered set wins only when both members are filled in. With one of them null the whole set
// is passed over and the defaults are used; the two sources are not mixed.
std::optional<RetranscriptionServices> retranscription_services(AppHandle& app) {
  if (auto registered = app.try_state<RetranscriptionServices>();
      registered && registered->transcriber && registered->post_process)
    return *registered;
  auto manager = app.try_state<TranscriptionManager>();
  if (!manager) return std::nullopt;
  return RetranscriptionServices{std::make_shared<ManagerTranscriber>(manager),
                                 std::make_shared<PipelinePostProcess>()};
}

void install_manager_commands(CommandTable& table) {
  install_model_commands(table);
  install_audio_commands(table);
  install_history_commands(table);
}

}  // namespace parlen::commands

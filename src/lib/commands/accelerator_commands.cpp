/*
 * Turns the page's accelerator and device choices into stored settings and reports what can be
 * chosen. The three setters parse their argument, then share one helper that saves the record and
 * asks a running transcription manager to reload. The listing command reads no settings and only
 * shapes the result as JSON.
 */
#include "src/lib/commands/accelerator_commands.h"

#include "src/lib/commands/command_support.h"
#include "src/managers/transcription/accelerators.h"
#include "src/managers/transcription/transcription_manager.h"
#include "src/settings/enum_names.h"
#include "src/settings/settings_store.h"

namespace parlen::commands {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Stores the choice and marks the loaded engine for a rebuild at the next dictation.
CommandReply store_and_mark(AppHandle& app, const std::function<void(AppSettings&)>& change) {
  // The save comes first: if it fails, the error is returned and no reload is requested, so the
  // loaded engine is left alone.
  if (auto saved = change_settings(app, change); !saved) return make_error(saved.error());
  // Without a transcription manager the choice is still stored and the call succeeds.
  if (auto transcription = app.try_state<TranscriptionManager>()) transcription->request_reload();
  return null_reply();
}

ordered_json accelerators_reply(const AvailableAccelerators& accelerators) {
  // Starting from an explicit array makes a machine with no GPU devices answer [] and not null.
  ordered_json devices = ordered_json::array();
  for (const auto& device : accelerators.gpu_devices)
    devices.push_back({{"id", device.id}, {"name", device.name}, {"total_vram_mb", device.total_vram_mb}});
  return {{"transcribe", accelerators.transcribe}, {"ort", accelerators.ort}, {"gpu_devices", devices}};
}

}  // namespace

void install_accelerator_commands(CommandTable& table) {
  install(table, "change_transcribe_accelerator_setting",
          [](AppHandle& app, const json& args) -> CommandReply {
            auto accelerator =
                parse_enum_name<TranscribeAcceleratorSetting>(args.at("accelerator").get<std::string>());
            // An unknown name is refused here, before the settings are loaded or written.
            if (!accelerator) return make_error(accelerator.error());
            return store_and_mark(app, [&](AppSettings& s) { s.transcribe_accelerator = *accelerator; });
          });
  install(table, "change_ort_accelerator_setting", [](AppHandle& app, const json& args) -> CommandReply {
    auto accelerator = parse_enum_name<OrtAcceleratorSetting>(args.at("accelerator").get<std::string>());
    if (!accelerator) return make_error(accelerator.error());
    return store_and_mark(app, [&](AppSettings& s) { s.ort_accelerator = *accelerator; });
  });
  install(table, "change_transcribe_gpu_device", [](AppHandle& app, const json& args) -> CommandReply {
    std::optional<std::string> device;
    // A null device clears the stored choice, since the empty optional is what gets saved.
    if (!args.at("device").is_null()) device = args.at("device").get<std::string>();
    return store_and_mark(app, [&](AppSettings& s) { s.transcribe_gpu_device = device; });
  });
  install(table, "get_available_accelerators", [](AppHandle&, const json&) -> CommandReply {
    return accelerators_reply(list_available_accelerators());
  });
}

}  // namespace parlen::commands

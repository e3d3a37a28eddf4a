#pragma once
// The audio device commands of the settings pages: device lists, the microphone, its
// channel, the output device and the lid-closed microphone, the microphone mode, the
// voice-activity back end, test sounds and the permission questions of other platforms.
//
// Each command takes its arguments as the JSON object of the call (camelCase keys) and
// answers a JSON value or an error text. Commands marked blocking wait on the sound
// system or the stream; the dispatch runs them off the main thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "src/app/app_handle.h"

namespace parlen::commands {

using CommandReply = Result<nlohmann::ordered_json>;
using AudioCommandHandler = std::function<CommandReply(AppHandle&, const nlohmann::json& args)>;

struct AudioCommand {
  std::string_view name;
  bool blocking;  // lists devices or changes the stream: run on a blocking worker
  AudioCommandHandler handler;
};

// Every audio command, in the order of the settings pages.
const std::vector<AudioCommand>& audio_commands();
// Runs one command by name; an unknown name is an error.
CommandReply invoke_audio_command(AppHandle& app, std::string_view name, const nlohmann::json& args);

bool custom_sound_exists(AppHandle& app, std::string_view name);

}  // namespace parlen::commands

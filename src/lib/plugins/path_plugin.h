#pragma once
// `plugin:path|…`: the well-known folders (the XDG base and user folders, and the
// application's own) and the path operations the pages may ask for.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/lib/invoke/invoke.h"
#include "src/lib/plugins/plugin_resources.h"

namespace parlen {

// The folders a page names by number, in the shell's numbering.
enum class BaseDirectory : uint16_t {
  Audio = 1,
  Cache,
  Config,
  Data,
  LocalData,
  Document,
  Download,
  Picture,
  Public,
  Video,
  Resource,
  Temp,
  AppConfig,
  AppData,
  AppLocalData,
  AppCache,
  AppLog,
  Desktop,
  Executable,
  Font,
  Home,
  Runtime,
  Template,
};

// Reads one environment variable; none when unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
EnvReader process_environment();

// The folders that depend on the user's environment only (not on the application's data
// folder): the XDG base folders with their defaults, and the user folders of
// $XDG_CONFIG_HOME/user-dirs.dirs. None when the environment does not name the folder.
std::optional<std::filesystem::path> user_folder(BaseDirectory directory, const EnvReader& env);

// Answers one command of the path plugin.
PluginReply handle_path_command(const Invoke& invoke, std::string_view command, const EnvReader& env);

}  // namespace parlen

#include "src/shortcut/shortcut_support.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "src/utils/log.h"

namespace parlen {
namespace {

using platform::keys::ShortcutPortal;
using platform::keys::ShortcutProvider;
using platform::keys::ShortcutSupport;

constexpr std::string_view kTarget = "parlen_app_lib::shortcut";

struct CommandLine {
  const char* binding_id;
  const char* flag;
};
// The second-start flags that act on the running instance.
constexpr CommandLine kCommandLines[] = {
    {"transcribe", "--toggle-transcription"},
    {"transcribe_with_post_process", "--toggle-post-process"},
    {"cancel", "--cancel"},
};

std::string_view provider_name(ShortcutProvider provider) {
  switch (provider) {
    case ShortcutProvider::KeyGrabs:
      return "key_grabs";
    case ShortcutProvider::Portal:
      return "portal";
    case ShortcutProvider::None:
      return "none";
  }
  return "none";
}

// "parlen" when that name on PATH is this program, else this program's full path, quoted for a
// shell when it needs it: a desktop's shortcut settings run the line through one.
std::string program_for_command_line() {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return "parlen";
  if (const char* path = std::getenv("PATH")) {
    std::string_view dirs(path);
    while (!dirs.empty()) {
      const size_t colon = dirs.find(':');
      const fs::path candidate = fs::path(dirs.substr(0, colon)) / "parlen";
      if (fs::equivalent(candidate, self, error)) return "parlen";
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    }
  }
  const std::string text = self.string();
  if (text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
      std::string::npos)
    return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

ShortcutProvider shortcut_provider(AppHandle& app) {
  auto support = app.try_state<ShortcutSupport>();
  return support ? support->provider : ShortcutProvider::KeyGrabs;
}

bool own_hook_offered(AppHandle& app) {
  return shortcut_provider(app) == ShortcutProvider::KeyGrabs;
}

std::string command_line_for(std::string_view binding_id) {
  for (const CommandLine& line : kCommandLines)
    if (binding_id == line.binding_id) return program_for_command_line() + " " + line.flag;
  return {};
}

EventPayload shortcut_service_status(AppHandle& app) {
  const ShortcutProvider provider = shortcut_provider(app);
  EventPayload triggers = EventPayload::object();
  if (auto portal = app.try_state<ShortcutPortal>(); portal && provider == ShortcutProvider::Portal)
    for (const auto& [id, trigger] : portal->triggers()) triggers[id] = trigger;
  EventPayload commands = EventPayload::array();
  const std::string program = program_for_command_line();
  for (const CommandLine& line : kCommandLines)
    commands.push_back({{"id", line.binding_id}, {"command", program + " " + line.flag}});
  return {{"provider", provider_name(provider)},
          {"own_hook_available", provider == ShortcutProvider::KeyGrabs},
          {"triggers", triggers},
          {"commands", commands}};
}

void emit_shortcut_service_changed(AppHandle& app) {
  if (Status sent = app.emit("shortcut-service-changed", shortcut_service_status(app)); !sent)
    LOG_ERROR(kTarget, "Failed to emit shortcut-service-changed: {}", sent.error());
}

}  // namespace parlen

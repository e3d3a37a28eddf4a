/*
 * Answers how global shortcuts work in this session and which command lines a user can bind by
 * hand. The provider comes from the managed ShortcutSupport; the command lines pair fixed flags
 * with a program name worked out at run time. shortcut_service_status joins both with the portal's
 * triggers and the kind of desktop into one payload, which emit_shortcut_service_changed sends as
 * an event.
 */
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
  // Without a readable /proc/self/exe the program can't be located or compared, so the plain name
  // is the answer.
  if (error) return "parlen";
  if (const char* path = std::getenv("PATH")) {
    std::string_view dirs(path);
    while (!dirs.empty()) {
      // With "/usr/local/bin:/usr/bin" the colon is at 14: /usr/local/bin/parlen is tried first,
      // then dirs is "/usr/bin", which has no colon and ends the loop after its turn.
      const size_t colon = dirs.find(':');
      const fs::path candidate = fs::path(dirs.substr(0, colon)) / "parlen";
      // Follows links, so a /usr/bin/parlen that links to the program counts as the same file. A
      // missing candidate gives false through error instead of throwing, and the search goes on.
      if (fs::equivalent(candidate, self, error)) return "parlen";
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    }
  }
  const std::string text = self.string();
  if (text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
      std::string::npos)
    return text;
  std::string quoted = "'";
  // An apostrophe can't stand inside single quotes, so it closes them, adds an escaped one and
  // opens them again: /opt/it's/parlen becomes '/opt/it'\''s/parlen'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool contains_ignoring_case(std::string_view text, std::string_view part) {
  // Folds ASCII letters only, so the result doesn't depend on the locale.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::string a, b;
  for (char c : text) a += lower(c);
  for (char c : part) b += lower(c);
  return a.find(b) != std::string::npos;
}

}  // namespace

std::string_view binding_desktop(const platform::session::DesktopSession& session, bool sway_socket) {
  const std::string& desktop = session.current_desktop;
  // The first match wins, so "ubuntu:GNOME" gives gnome. kde has to be tested before the
  // layer-shell check below, because KDE's compositor has a layer shell as well.
  if (sway_socket || contains_ignoring_case(desktop, "sway")) return "sway";
  if (contains_ignoring_case(desktop, "gnome")) return "gnome";
  if (contains_ignoring_case(desktop, "kde")) return "kde";
  // GNOME's compositor offers no layer shell; the wlroots compositors all do.
  if (session.on_wayland() && session.layer_shell) return "wlroots";
  return "other";
}

ShortcutProvider shortcut_provider(AppHandle& app) {
  auto support = app.try_state<ShortcutSupport>();
  // No ShortcutSupport in the managed state counts as KeyGrabs, so own_hook_offered is then true.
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
  // Stays an empty object, not a missing field, unless the portal is the provider.
  EventPayload triggers = EventPayload::object();
  if (auto portal = app.try_state<ShortcutPortal>(); portal && provider == ShortcutProvider::Portal)
    for (const auto& [id, trigger] : portal->triggers()) triggers[id] = trigger;
  EventPayload commands = EventPayload::array();
  const std::string program = program_for_command_line();
  for (const CommandLine& line : kCommandLines)
    commands.push_back({{"id", line.binding_id}, {"command", program + " " + line.flag}});
  auto session = app.try_state<platform::session::DesktopSession>();
  const char* sway_socket = std::getenv("SWAYSOCK");
  // A SWAYSOCK that is set but empty doesn't count as a socket.
  const std::string_view desktop =
      session ? binding_desktop(*session, sway_socket && *sway_socket) : std::string_view("other");
  return {{"provider", provider_name(provider)},
          {"own_hook_available", provider == ShortcutProvider::KeyGrabs},
          {"triggers", triggers},
          {"commands", commands},
          {"desktop", desktop}};
}

void emit_shortcut_service_changed(AppHandle& app) {
  if (Status sent = app.emit("shortcut-service-changed", shortcut_service_status(app)); !sent)
    LOG_ERROR(kTarget, "Failed to emit shortcut-service-changed: {}", sent.error());
}

}  // namespace parlen

/*
 * Answers the shell commands that pages send as plugin calls. PluginHost::handle splits the
 * command name into a plugin and a command, then computes the answer through the helpers here or
 * passes the call to the plugin that serves it. The outcome is gathered in one reply, which the
 * end of the function turns into a resolve or a reject. Two paths leave earlier and are answered
 * elsewhere: a dialog question and a call the updater has taken. The store plugin also uses
 * path_within for its files.
 */
#include "src/lib/plugins/plugin_commands.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/opener/opener.h"
#include "platform/shell/shell.h"
#include "src/app/app_version.h"
#include "src/lib/invoke/command_args.h"
#include "src/lib/invoke/dispatch.h"
#include "src/lib/plugins/window_plugin.h"
#include "src/utils/log.h"

namespace parlen {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kWebviewTarget = "webview";

// `pick` must copy the field out, since the utsname it reads lives only for this call. When uname
// fails, the page receives an empty text rather than an error.
std::string uname_field(std::string (*pick)(const utsname&)) {
  utsname name{};
  if (uname(&name) != 0) return "";
  return pick(name);
}

// Numbers outside the listed cases, 3 among them, become Info, so an unexpected level still logs
// the message instead of failing the call.
log::Level page_log_level(uint64_t level) {
  switch (level) {
    case 1:
      return log::Level::Trace;
    case 2:
      return log::Level::Debug;
    case 4:
      return log::Level::Warn;
    case 5:
      return log::Level::Error;
    default:
      return log::Level::Info;
  }
}

PluginReply read_file(const Invoke& invoke, std::string_view name) {
  auto path = command_arg_text(name, "path", invoke.body);
  if (!path) return std::move(path).take_error();
  auto data = invoke.app->app_data_dir();
  if (!data) return std::move(data).take_error();
  auto allowed = path_within(*path, *data / "recordings");
  if (!allowed) return std::move(allowed).take_error();
  // Opens the resolved path that path_within returned, not the text the page sent. The whole file
  // goes into memory and is answered as an array of numbers: a file holding "Hi" gives [72,105].
  std::ifstream in(*allowed, std::ios::binary);
  if (!in) return make_error(fmt::format("failed to open file at path: {}", allowed->string()));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ordered_json(bytes);
}

// Only `message` is required. A title or kind that is absent or not a string is passed over, and
// an unknown kind leaves the default of AskOptions in place.
Result<platform::shell::AskOptions> ask_options(const Invoke& invoke, std::string_view name) {
  auto message = command_arg_text(name, "message", invoke.body);
  if (!message) return std::move(message).take_error();
  platform::shell::AskOptions options{.parent_label = invoke.window_label, .message = *message};
  auto title = command_arg_lookup(name, "title", invoke.body, true);
  if (title && *title && (*title)->is_string()) options.title = (*title)->get<std::string>();
  auto kind = command_arg_lookup(name, "kind", invoke.body, true);
  if (kind && *kind && (*kind)->is_string()) {
    const std::string value = (*kind)->get<std::string>();
    if (value == "warning") options.kind = platform::shell::DialogKind::Warning;
    if (value == "error") options.kind = platform::shell::DialogKind::Error;
  }
  return options;
}

PluginReply open_url(const Invoke& invoke, std::string_view name) {
  auto url = command_arg_text(name, "url", invoke.body);
  if (!url) return std::move(url).take_error();
  if (!opener_allows_url(*url)) return make_error(fmt::format("Not allowed to open url {}", *url));
  auto opener = invoke.app->try_state<platform::opener::Opener>();
  if (!opener) return make_error("no opener in this run");
  if (auto opened = opener->open_url(*url); !opened) return std::move(opened).take_error();
  return ordered_json(nullptr);
}

}  // namespace

// Cuts encoding and modifier at the first '.' or '@' before comparing, so "C.UTF-8" also gives
// none and "sr_RS@latin" becomes "sr-RS". Without either sign find_first_of returns npos and the
// whole text is kept.
std::optional<std::string> bcp47_locale(std::string_view posix_locale) {
  std::string_view tag = posix_locale.substr(0, posix_locale.find_first_of(".@"));
  if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
  std::string result(tag);
  for (char& c : result)
    if (c == '_') c = '-';
  return result;
}

std::optional<std::string> system_locale() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // The first variable that is set and not empty decides, even when it maps to none: with
    // LC_ALL=C and LANG=de_DE.UTF-8 the answer is none and LANG is not read.
    if (value && *value) return bcp47_locale(value);
  }
  return std::nullopt;
}

Result<std::filesystem::path> path_within(const std::filesystem::path& requested,
                                          const std::filesystem::path& folder) {
  std::error_code error;
  // weakly_canonical accepts a path whose last parts do not exist, which lets a store file be
  // checked before its first save.
  const auto root = std::filesystem::weakly_canonical(folder, error);
  // Skipped after a failure, because a second call that succeeded would clear `error` and hide
  // that the folder was not resolved.
  const auto file = error ? std::filesystem::path() : std::filesystem::weakly_canonical(requested, error);
  if (!error && requested.is_absolute()) {
    // Compares whole path components, not characters: with root /d/recordings, the file
    // /d/recordings-old/a.wav differs at the last root component and is refused. If file_it is at
    // its end, the path is the folder itself, which is refused too.
    auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (root_end == root.end() && file_it != file.end()) return file;
  }
  return make_error(fmt::format("forbidden path: {}", requested.string()));
}

bool opener_allows_url(std::string_view url) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"})
    if (url.starts_with(prefix)) return true;
  return false;
}

void PluginHost::handle(Invoke invoke) const {
  std::string_view name = invoke.command;
  // The name must begin with "plugin:", which is dropped by length. "plugin:event|listen" gives
  // plugin "event" and command "listen"; with no bar the whole rest is the plugin and the command
  // is empty.
  std::string_view rest = name.substr(std::string_view("plugin:").size());
  const size_t bar = rest.find('|');
  const std::string plugin(rest.substr(0, bar));
  const std::string command(bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1));
  const std::string key = fmt::format("{}|{}", plugin, command);

  // Starts as the not-found error, so a known plugin with an unknown command needs no branch of
  // its own. The last branch replaces it when the plugin itself is unknown.
  PluginReply reply = make_error(command_not_found_text(command));
  if (key == "event|listen") {
    auto event = command_arg_text(name, "event", invoke.body);
    auto handler = command_arg_u64(name, "handler", invoke.body);
    if (!event)
      reply = std::move(event).take_error();
    else if (!handler)
      reply = std::move(handler).take_error();
    else {
      // The page's own handler number doubles as the listener id: it is returned here and comes
      // back as `eventId` in unlisten.
      listeners_.listen(invoke.window_label, *event, *handler);
      reply = ordered_json(*handler);
    }
  } else if (key == "event|unlisten") {
    auto event = command_arg_text(name, "event", invoke.body);
    auto handler = command_arg_u64(name, "eventId", invoke.body);
    if (!event)
      reply = std::move(event).take_error();
    else if (!handler)
      reply = std::move(handler).take_error();
    else {
      listeners_.unlisten(invoke.window_label, *event, *handler);
      reply = ordered_json(nullptr);
    }
  } else if (key == "event|emit" || key == "event|emit_to") {
    auto event = command_arg_text(name, "event", invoke.body);
    auto payload = command_arg_lookup(name, "payload", invoke.body, true);
    std::optional<std::string> target;
    // A bad target is stored as the payload's error, so the checks below report it without a third
    // case; a bad event name still comes first.
    if (key == "event|emit_to") {
      auto label = command_arg_text(name, "target", invoke.body);
      if (!label)
        payload = std::move(label).take_error();
      else
        target = *label;
    }
    if (!event)
      reply = std::move(event).take_error();
    else if (!payload)
      reply = std::move(payload).take_error();
    else {
      const EventPayload value = *payload ? EventPayload(**payload) : EventPayload(nullptr);
      Status sent = target ? invoke.app->emit_to(*target, *event, value) : invoke.app->emit(*event, value);
      reply = sent ? PluginReply(ordered_json(nullptr)) : PluginReply(std::move(sent).take_error());
    }
  } else if (key == "log|log") {
    auto level = command_arg_u64(name, "level", invoke.body);
    auto message = command_arg_text(name, "message", invoke.body);
    if (!level)
      reply = std::move(level).take_error();
    else if (!message)
      reply = std::move(message).take_error();
    else {
      // The page's text is an argument, not the format string, so braces in it are printed as they
      // are.
      PARLEN_LOG(page_log_level(*level), kWebviewTarget, "{}", *message);
      reply = ordered_json(nullptr);
    }
  } else if (key == "app|version") {
    reply = ordered_json(kAppVersion);
  } else if (key == "app|name") {
    reply = ordered_json("Parlen");
  } else if (key == "app|identifier") {
    reply = ordered_json("com.parlen.desktop");
  } else if (key == "os|platform" || key == "os|os_type") {
    reply = ordered_json("linux");
  } else if (key == "os|family") {
    reply = ordered_json("unix");
  } else if (key == "os|arch") {
    reply = ordered_json(uname_field([](const utsname& u) { return std::string(u.machine); }));
  } else if (key == "os|version") {
    reply = ordered_json(uname_field([](const utsname& u) { return std::string(u.release); }));
  } else if (key == "os|exe_extension") {
    reply = ordered_json("");
  } else if (key == "os|locale") {
    auto locale = system_locale();
    reply = locale ? ordered_json(*locale) : ordered_json(nullptr);
  } else if (key == "fs|read_file") {
    reply = read_file(invoke, name);
  } else if (key == "opener|open_url") {
    reply = open_url(invoke, name);
  } else if (key == "process|restart") {
    // The callback may be unset, and calling an empty std::function throws; the page gets null
    // either way.
    if (services_.restart) services_.restart();
    reply = ordered_json(nullptr);
  } else if (key == "process|exit") {
    auto code = command_arg_lookup(name, "code", invoke.body, true);
    // A missing or non-integer code exits with 0.
    const int exit_code = code && *code && (*code)->is_number_integer() ? (*code)->get<int>() : 0;
    if (services_.exit) services_.exit(exit_code);
    reply = ordered_json(nullptr);
  } else if (key == "resources|close") {
    // Ids this host never handed out (the updater's) need no release here.
    auto rid = command_arg_u64(name, "rid", invoke.body);
    if (!rid) {
      reply = std::move(rid).take_error();
    } else {
      (void)resources_->close(*rid);
      reply = ordered_json(nullptr);
    }
  } else if (plugin == "store") {
    reply = stores_->handle(invoke, command);
  } else if (plugin == "path") {
    reply = handle_path_command(invoke, command, services_.environment);
  } else if (plugin == "window") {
    reply = handle_window_command(invoke, command, invoke.app->try_state<platform::shell::Shell>().get());
  } else if (plugin == "menu") {
    reply = menus_->handle(invoke, command, invoke.app->try_state<platform::shell::Shell>().get());
  } else if (plugin == "global-shortcut") {
    reply = shortcuts_->handle(invoke, command);
  } else if (key == "dialog|ask") {
    auto question = ask_options(invoke, name);
    auto shell = invoke.app->try_state<platform::shell::Shell>();
    if (!question) {
      reply = std::move(question).take_error();
    } else if (!shell) {
      reply = make_error("dialogs need the desktop shell");
    } else {
      // Answered when the user has chosen; the page waits for it meanwhile.
      shell->run_on_main_thread([shell, options = *question, invoke] {
        // `invoke` is captured by copy because handle can return before the user answers, and the
        // reply must still be reachable then.
        shell->ask(options, [invoke](bool yes) { invoke.reply->resolve(yes); });
      });
      // Going on would settle the reply with the default error before the user has chosen.
      return;
    }
  } else if (plugin == "updater") {
    // The updater answers its calls itself, from a worker thread.
    if (services_.updater && services_.updater->handle(command, invoke)) return;
    // An updater that declined the command leaves the not-found error from the top in place.
    if (!services_.updater) reply = make_error(std::string(updater::kNoEndpointsText));
  } else if (plugin != "event" && plugin != "log" && plugin != "app" && plugin != "os" && plugin != "fs" &&
             plugin != "dialog" && plugin != "opener" && plugin != "process" && plugin != "resources") {
    reply = make_error(fmt::format("plugin {} not found", plugin));
  }

  // A branch that answers later must return before this point, or the call would be settled here
  // first.
  if (reply) {
    invoke.reply->resolve(*reply);
  } else {
    invoke.reply->reject(reply.error());
  }
}

}  // namespace parlen

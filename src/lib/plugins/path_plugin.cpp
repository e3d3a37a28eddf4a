/*
 * Answers the pages' path calls: it resolves well-known folders and joins, normalises and takes
 * apart path strings. handle_path_command picks the operation, and folder requests go through
 * app_folder, which serves the application's own folders and passes the rest to user_folder.
 * Environment variables are read through the EnvReader passed in, so the caller decides where
 * their values come from. An error from an argument or a folder goes straight back as the reply.
 */
#include "src/lib/plugins/path_plugin.h"

#include <cstdlib>
#include <fstream>

#include "src/lib/invoke/command_args.h"
#include "src/lib/invoke/dispatch.h"

namespace parlen {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kIdentifier = "com.parlen.desktop";
constexpr const char* kUnknownPath = "unknown path";

// An XDG variable counts only when it holds an absolute path; otherwise the default applies.
std::optional<fs::path> absolute_env(const EnvReader& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

std::optional<fs::path> home(const EnvReader& env) {
  return absolute_env(env, "HOME");
}

// The variable's folder is taken as it is, while below_home is added only to the home folder. With
// XDG_CACHE_HOME unset or relative and HOME=/home/u, the cache folder is /home/u/.cache; without a
// usable HOME there is none.
std::optional<fs::path> base_folder(const EnvReader& env, const char* variable, const char* below_home) {
  if (auto set = absolute_env(env, variable)) return set;
  if (auto folder = home(env)) return *folder / below_home;
  return std::nullopt;
}

// One line of user-dirs.dirs: XDG_MUSIC_DIR="$HOME/Music". Only "$HOME/…" and absolute
// values are meaningful; a folder set to $HOME itself means the user switched it off.
std::optional<fs::path> user_dirs_entry(const EnvReader& env, std::string_view variable) {
  auto config = base_folder(env, "XDG_CONFIG_HOME", ".config");
  auto user_home = home(env);
  // Both are needed: the first to find the file, the second to expand $HOME in it.
  if (!config || !user_home) return std::nullopt;
  // A file that cannot be opened needs no test of its own: getline fails at once and the result is
  // empty.
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text(line);
    // The match is strict: the name must start the line and be followed directly by =" so that
    // comments, indented lines and longer names are passed over.
    if (!text.starts_with(variable) || text.substr(variable.size(), 2) != "=\"" || !text.ends_with('"'))
      continue;
    // For XDG_MUSIC_DIR="$HOME/Music" the name has 13 characters, so the value starts at 15;
    // without the closing quote it is $HOME/Music, and rest below is /Music.
    std::string_view value = text.substr(variable.size() + 2);
    value.remove_suffix(1);
    fs::path folder;
    if (value.starts_with("$HOME")) {
      std::string_view rest = value.substr(5);
      if (rest.empty() || rest == "/") return std::nullopt;
      // Something like $HOMEX/Music only looks like the home folder, so the line is skipped.
      if (!rest.starts_with('/')) continue;
      // The leading slash must go, because joining an absolute path would replace the home folder
      // instead of extending it.
      folder = *user_home / fs::path(rest.substr(1));
    } else if (value.starts_with('/')) {
      folder = fs::path(value);
    } else {
      continue;
    }
    return folder;
  }
  return std::nullopt;
}

fs::path strip_trailing_separator(fs::path path) {
  // Normalising resolves . and .. but keeps a final slash, which the loop then removes:
  // /a/./b/../c/ becomes /a/c/ and then /a/c. The size test keeps the root / whole.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

Result<fs::path> app_folder(const Invoke& invoke, BaseDirectory directory, const EnvReader& env) {
  auto or_unknown = [](std::optional<fs::path> folder) -> Result<fs::path> {
    if (!folder) return make_error(kUnknownPath);
    return *folder;
  };
  switch (directory) {
    case BaseDirectory::AppConfig: {
      auto config = user_folder(BaseDirectory::Config, env);
      return or_unknown(config ? std::optional(*config / kIdentifier) : std::nullopt);
    }
    case BaseDirectory::AppCache: {
      auto cache = user_folder(BaseDirectory::Cache, env);
      return or_unknown(cache ? std::optional(*cache / kIdentifier) : std::nullopt);
    }
    case BaseDirectory::AppData:
    case BaseDirectory::AppLocalData:
      // The data folder the rest of the application uses (beside the executable in portable mode).
      return invoke.app->app_data_dir();
    case BaseDirectory::AppLog:
      return invoke.app->app_log_dir();
    case BaseDirectory::Resource:
      return strip_trailing_separator(invoke.app->resolve_resource(""));
    default:
      return or_unknown(user_folder(directory, env));
  }
}

// Must be asked before a page's number is cast to BaseDirectory. It relies on Audio and Template
// being the lowest and highest values; one added outside them would be refused.
bool known_directory(uint64_t value) {
  return value >= static_cast<uint64_t>(BaseDirectory::Audio) &&
         value <= static_cast<uint64_t>(BaseDirectory::Template);
}

// Joins the parts the way the page expects: a later absolute part starts afresh, and the result
// is normalised without touching the disk.
fs::path join_parts(const std::vector<std::string>& parts) {
  fs::path joined;
  // The parts /a, b and ../c give /a/c, while /a, b and /c give /c.
  for (const auto& part : parts) joined /= part;
  return strip_trailing_separator(joined);
}

// Declares var as a Result in the calling scope and returns its error from the calling function,
// so later code reads the value as *var.
#define PATH_ARG(var, expr) \
  auto var = (expr);        \
  if (!var) return std::move(var).take_error();

PluginReply resolve_directory(const Invoke& invoke, std::string_view name, const EnvReader& env) {
  PATH_ARG(directory, command_arg_u64(name, "directory", invoke.body));
  PATH_ARG(path, command_arg_optional_text(name, "path", invoke.body));
  if (!known_directory(*directory)) return make_error(kUnknownPath);
  PATH_ARG(folder, app_folder(invoke, static_cast<BaseDirectory>(*directory), env));
  fs::path resolved = *folder;
  if (*path && !(*path)->empty()) {
    // The page names something inside the folder; it cannot climb out of it by the name.
    const fs::path relative = fs::path(**path).lexically_normal();
    // Normalising has moved any remaining .. to the front, so looking at the first part is enough:
    // a/../b is b and passes, a/../../b is ../b and is refused. An absolute path is refused
    // because joining it would replace the folder.
    if (relative.is_absolute() || (!relative.empty() && *relative.begin() == ".."))
      return make_error("cannot traverse directory, rewrite the path without the use of `../`");
    resolved /= relative;
  }
  return ordered_json(strip_trailing_separator(resolved).string());
}

}  // namespace

EnvReader process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied into a string, since the memory getenv points to may change when the environment
    // does.
    return std::string(value);
  };
}

// Empty means that the folder is not known, or that the value is one of the application's own
// folders, which app_folder handles before coming here.
std::optional<fs::path> user_folder(BaseDirectory directory, const EnvReader& env) {
  switch (directory) {
    case BaseDirectory::Home:
      return home(env);
    case BaseDirectory::Cache:
      return base_folder(env, "XDG_CACHE_HOME", ".cache");
    case BaseDirectory::Config:
      return base_folder(env, "XDG_CONFIG_HOME", ".config");
    case BaseDirectory::Data:
    case BaseDirectory::LocalData:
      return base_folder(env, "XDG_DATA_HOME", ".local/share");
    case BaseDirectory::Font: {
      auto data = base_folder(env, "XDG_DATA_HOME", ".local/share");
      return data ? std::optional(*data / "fonts") : std::nullopt;
    }
    case BaseDirectory::Executable:
      return base_folder(env, "XDG_BIN_HOME", ".local/bin");
    case BaseDirectory::Runtime:
      // Has no default below the home folder, so without the variable the folder is unknown.
      return absolute_env(env, "XDG_RUNTIME_DIR");
    case BaseDirectory::Temp: {
      auto temp = absolute_env(env, "TMPDIR");
      return temp ? temp : std::optional(fs::path("/tmp"));
    }
    case BaseDirectory::Audio:
      return user_dirs_entry(env, "XDG_MUSIC_DIR");
    case BaseDirectory::Document:
      return user_dirs_entry(env, "XDG_DOCUMENTS_DIR");
    case BaseDirectory::Download:
      return user_dirs_entry(env, "XDG_DOWNLOAD_DIR");
    case BaseDirectory::Picture:
      return user_dirs_entry(env, "XDG_PICTURES_DIR");
    case BaseDirectory::Public:
      return user_dirs_entry(env, "XDG_PUBLICSHARE_DIR");
    case BaseDirectory::Video:
      return user_dirs_entry(env, "XDG_VIDEOS_DIR");
    case BaseDirectory::Template:
      return user_dirs_entry(env, "XDG_TEMPLATES_DIR");
    case BaseDirectory::Desktop: {
      // The only user-dirs folder with a fallback. It also applies when the entry is $HOME itself,
      // as user_dirs_entry gives nothing for that.
      if (auto desktop = user_dirs_entry(env, "XDG_DESKTOP_DIR")) return desktop;
      auto folder = home(env);
      return folder ? std::optional(*folder / "Desktop") : std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

PluginReply handle_path_command(const Invoke& invoke, std::string_view command, const EnvReader& env) {
  const std::string_view name = invoke.command;
  if (command == "resolve_directory") return resolve_directory(invoke, name, env);
  if (command == "resolve") {
    PATH_ARG(paths, command_arg_text_list(name, "paths", invoke.body));
    std::error_code error;
    // The overload with an error code reports a failure, such as a current folder that was
    // deleted, as a value instead of throwing.
    fs::path start = fs::current_path(error);
    if (error) return make_error("cannot read the current folder: " + error.message());
    // The current folder comes first, so relative parts build on it and an absolute part discards
    // it: from /w, the parts a and ../b give /w/b.
    std::vector<std::string> parts{start.string()};
    parts.insert(parts.end(), paths->begin(), paths->end());
    return ordered_json(join_parts(parts).string());
  }
  if (command == "join") {
    PATH_ARG(paths, command_arg_text_list(name, "paths", invoke.body));
    return ordered_json(join_parts(*paths).string());
  }
  if (command == "normalize") {
    PATH_ARG(path, command_arg_text(name, "path", invoke.body));
    // An empty path would stay empty when normalised, so it is answered as the current folder.
    return ordered_json(path->empty() ? std::string(".") : strip_trailing_separator(*path).string());
  }
  if (command == "is_absolute") {
    PATH_ARG(path, command_arg_text(name, "path", invoke.body));
    return ordered_json(fs::path(*path).is_absolute());
  }
  if (command == "dirname") {
    PATH_ARG(path, command_arg_text(name, "path", invoke.body));
    // Stripped first, because the parent of /a/b/ with its final slash would be /a/b and not /a. A
    // bare name such as b has no parent and is refused, while / is its own parent.
    const fs::path parent = strip_trailing_separator(*path).parent_path();
    if (parent.empty()) return make_error("Couldn't get the parent directory");
    return ordered_json(parent.string());
  }
  if (command == "extname") {
    PATH_ARG(path, command_arg_text(name, "path", invoke.body));
    const std::string extension = strip_trailing_separator(*path).extension().string();
    // The extension includes its dot, so a size below 2 means none or a lone dot, as in "file."
    // here. For a.tar.gz the answer is gz; a name like .profile counts as having no extension.
    if (extension.size() < 2) return make_error("Couldn't get the extension of the file");
    return ordered_json(extension.substr(1));
  }
  if (command == "basename") {
    PATH_ARG(path, command_arg_text(name, "path", invoke.body));
    PATH_ARG(ext, command_arg_optional_text(name, "ext", invoke.body));
    std::string base = strip_trailing_separator(*path).filename().string();
    if (base.empty() || base == "/" || base == "..") return make_error("Couldn't get the basename");
    // ext is cut off as a plain ending, so the caller includes the dot: notes.txt with .txt gives
    // notes, with txt it gives "notes." instead. A name equal to ext is kept whole, so the answer
    // does not become empty.
    if (*ext && !(*ext)->empty() && base.size() > (*ext)->size() && base.ends_with(**ext))
      base.resize(base.size() - (*ext)->size());
    return ordered_json(base);
  }
  return make_error(command_not_found_text(command));
}

}  // namespace parlen

/*
 * Keeps key-value stores for pages, each backed by one JSON file in the application's data folder.
 * `load` checks the path, builds a Store and files it in PluginResources; the id it returns is the
 * `rid` that later commands look up. `open_` maps each resolved file to its id, so loading the
 * same file again can find the open store. Edits change `entries` in memory and, with auto-save
 * on, write the whole file. One mutex guards both `open_` and the contents of the stores.
 */
#include "src/lib/plugins/store_plugin.h"

#include <fmt/format.h>

#include <algorithm>

#include "src/lib/invoke/command_args.h"
#include "src/lib/invoke/dispatch.h"
#include "src/lib/plugins/plugin_commands.h"
#include "src/settings/settings_store.h"
#include "src/utils/atomic_file.h"
#include "src/utils/json_limits.h"
#include "src/utils/small_file.h"

namespace parlen {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// A page's store holds preferences, not bulk data; the bounds keep a damaged or crafted file
// from exhausting memory or the stack.
constexpr JsonLimits kStoreLimits{.max_bytes = 16u << 20, .max_depth = 64};

#define STORE_ARG(var, expr) \
  auto var = (expr);         \
  if (!var) return std::move(var).take_error();

// Goes through text because the two JSON types differ. nlohmann::json sorts object keys, so a
// value sent as {"b":1,"a":2} is stored as {"a":2,"b":1}.
ordered_json to_ordered(const nlohmann::json& value) {
  return ordered_json::parse(value.dump());
}

}  // namespace

struct StorePlugin::Store {
  fs::path file;
  ordered_json defaults = ordered_json::object();
  ordered_json entries = ordered_json::object();
  bool auto_save = true;

  // The file's entries over the defaults; a missing file leaves the defaults.
  Status read(bool with_defaults) {
    // Built aside and moved into `entries` at the end, so a read that fails leaves the store as it
    // was. With defaults {"a":1,"b":2} and a file {"b":3} the result is {"a":1,"b":3}.
    ordered_json loaded = with_defaults ? defaults : ordered_json::object();
    std::error_code missing;
    if (fs::exists(file, missing)) {
      auto text = read_small_file(file, kStoreLimits.max_bytes);
      if (!text) return make_error(fmt::format("failed to load store {}: {}", file.string(), text.error()));
      auto parsed = parse_json_within(*text, kStoreLimits);
      if (!parsed || !parsed->is_object())
        return make_error(fmt::format("failed to load store {}: {}", file.string(),
                                      parsed ? "it is not a JSON object" : parsed.error()));
      for (auto it = parsed->begin(); it != parsed->end(); ++it) loaded[it.key()] = to_ordered(it.value());
    }
    entries = std::move(loaded);
    return {};
  }

  Status save() const {
    if (auto written = write_file_atomically(file, entries.dump(2)); !written)
      return make_error(fmt::format("failed to save store {}: {}", file.string(), written.error()));
    return {};
  }

  // With auto-save off an edit stays in memory until the page calls save.
  Status changed() const { return auto_save ? save() : Status{}; }
};

Result<fs::path> store_file_path(const fs::path& data_dir, std::string_view requested) {
  auto forbidden = [&] { return make_error(fmt::format("forbidden path: {}", requested)); };
  // Normalising first makes "./a.json" equal to "a.json" for the settings-file comparison and
  // folds inner ".." parts: "a/../b.json" passes as "b.json", while "../b.json" keeps its ".." and
  // is refused.
  const fs::path relative = fs::path(requested).lexically_normal();
  if (requested.empty() || relative.is_absolute() || relative.extension() != ".json" ||
      relative == fs::path(kSettingsFileName))
    return forbidden();
  for (const auto& part : relative)
    if (part == "..") return forbidden();
  // The text checks cannot see links; path_within resolves them. The resolved path is returned, so
  // two spellings of one file share a key in `open_`.
  auto inside = path_within(data_dir / relative, data_dir);
  if (!inside) return forbidden();
  return *inside;
}

PluginReply StorePlugin::load(const Invoke& invoke) {
  const std::string_view name = invoke.command;
  STORE_ARG(path, command_arg_text(name, "path", invoke.body));
  STORE_ARG(options, command_arg_lookup(name, "options", invoke.body, true));
  STORE_ARG(data, invoke.app->app_data_dir());
  STORE_ARG(file, store_file_path(*data, *path));

  auto store = std::make_shared<Store>();
  store->file = *file;
  bool create_new = false;
  if (*options && (*options)->is_object()) {
    const nlohmann::json& given = **options;
    if (auto it = given.find("defaults"); it != given.end() && it->is_object())
      store->defaults = to_ordered(*it);
    // A number is the page's wish for a delayed save; changes are saved at once either way.
    if (auto it = given.find("autoSave"); it != given.end() && it->is_boolean())
      store->auto_save = it->get<bool>();
    if (auto it = given.find("createNew"); it != given.end() && it->is_boolean())
      create_new = it->get<bool>();
  }

  std::lock_guard lock(mutex_);
  if (auto it = open_.find(*file); it != open_.end() && !create_new) {
    // resources|close removes the object without touching `open_`, so an id found here may be
    // stale. When it still resolves it is returned and the new options are ignored; otherwise the
    // file is opened anew.
    if (resources_.get<Store>(it->second)) return ordered_json(it->second);
  }
  if (!create_new) {
    if (auto read = store->read(true); !read) return std::move(read).take_error();
  } else {
    // createNew starts from the defaults without reading the file, which this call leaves as it
    // is.
    store->entries = store->defaults;
  }
  const uint32_t rid = resources_.add(store);
  open_[*file] = rid;
  return ordered_json(rid);
}

Result<std::shared_ptr<StorePlugin::Store>> StorePlugin::store_of(const Invoke& invoke) {
  auto rid = command_arg_u64(invoke.command, "rid", invoke.body);
  if (!rid) return std::move(rid).take_error();
  // The shared pointer keeps the store alive for the call even if its id is closed meanwhile.
  return resources_.get<Store>(*rid);
}

PluginReply StorePlugin::handle(const Invoke& invoke, std::string_view command) {
  const std::string_view name = invoke.command;
  if (command == "load") return load(invoke);
  if (command == "get_store") {
    STORE_ARG(path, command_arg_text(name, "path", invoke.body));
    STORE_ARG(data, invoke.app->app_data_dir());
    STORE_ARG(file, store_file_path(*data, *path));
    std::lock_guard lock(mutex_);
    auto it = open_.find(*file);
    if (it == open_.end() || !resources_.get<Store>(it->second)) return ordered_json(nullptr);
    return ordered_json(it->second);
  }

  static const char* const kCommands[] = {"set",  "get",    "has",     "delete", "clear",  "reset",
                                          "keys", "values", "entries", "length", "reload", "save"};
  // Unknown names are refused before the id is looked up, so they are not reported as a bad rid. A
  // name added to the list needs its own branch, as whatever matches none reaches the save at the
  // end.
  if (std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands))
    return make_error(command_not_found_text(command));
  STORE_ARG(store, store_of(invoke));
  Store& s = **store;
  std::lock_guard lock(mutex_);
  if (command == "set") {
    STORE_ARG(key, command_arg_text(name, "key", invoke.body));
    STORE_ARG(value, command_arg_lookup(name, "value", invoke.body));
    s.entries[*key] = to_ordered(**value);
    if (auto saved = s.changed(); !saved) return std::move(saved).take_error();
    return ordered_json(nullptr);
  }
  if (command == "get" || command == "has" || command == "delete") {
    STORE_ARG(key, command_arg_text(name, "key", invoke.body));
    // Tested before the lookup because operator[] on a non-const object inserts a missing key. get
    // returns the flag too, so a stored null gives [null,true] and an absent key [null,false].
    const bool present = s.entries.contains(*key);
    if (command == "get")
      return ordered_json::array({present ? s.entries[*key] : ordered_json(nullptr), present});
    if (command == "delete" && present) {
      s.entries.erase(*key);
      if (auto saved = s.changed(); !saved) return std::move(saved).take_error();
    }
    return ordered_json(present);
  }
  if (command == "clear" || command == "reset") {
    // clear leaves nothing, not even defaults; reset goes back to the defaults given to load.
    s.entries = command == "clear" ? ordered_json::object() : s.defaults;
    if (auto saved = s.changed(); !saved) return std::move(saved).take_error();
    return ordered_json(nullptr);
  }
  if (command == "keys" || command == "values" || command == "entries") {
    ordered_json list = ordered_json::array();
    for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
      if (command == "keys") list.push_back(it.key());
      if (command == "values") list.push_back(it.value());
      if (command == "entries") list.push_back(ordered_json::array({it.key(), it.value()}));
    }
    return list;
  }
  if (command == "length") return ordered_json(s.entries.size());
  if (command == "reload") {
    auto ignore = command_arg_lookup(name, "ignoreDefaults", invoke.body, true);
    // Defaults are left out only when the flag is a boolean true; a missing flag or another type
    // keeps them.
    const bool with_defaults = !(ignore && *ignore && (*ignore)->is_boolean() && (*ignore)->get<bool>());
    if (auto read = s.read(with_defaults); !read) return std::move(read).take_error();
    return ordered_json(nullptr);
  }
  // Only save is left here; it writes whether or not auto-save is on.
  if (auto saved = s.save(); !saved) return std::move(saved).take_error();
  return ordered_json(nullptr);
}

}  // namespace parlen

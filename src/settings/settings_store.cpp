#include "src/settings/settings_store.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "src/settings/json_form.h"
#include "src/settings/kept_copies.h"
#include "src/settings/migrations.h"
#include "src/utils/atomic_file.h"
#include "src/utils/json_limits.h"
#include "src/utils/log.h"
#include "src/utils/small_file.h"

namespace parlen {

namespace {

using nlohmann::json;

constexpr const char* kTarget = "parlen_app_lib::settings";
constexpr auto kFlushLockWait = std::chrono::seconds(2);
// A settings record nests a few levels and fills some kilobytes; these bounds leave room
// for long custom-word lists and prompts while refusing files built to exhaust memory or
// the stack.
constexpr JsonLimits kSettingsLimits{.max_bytes = 16u << 20, .max_depth = 64};

// The process-wide settings lock. Recursive so that a fatal path on a thread that
// already holds it can still flush; timed so that a fatal path elsewhere cannot hang.
std::recursive_timed_mutex& settings_lock() {
  static std::recursive_timed_mutex lock;
  return lock;
}

}  // namespace

// One settings file and what this process knows of it. Every member function runs with
// the settings lock held; the lock guards all members.
class SettingsFile {
 public:
  SettingsFile(std::filesystem::path path, SettingsStoreOptions options)
      : path_(std::move(path)), options_(std::move(options)) {
    if (options_.portable_mode) options_.secrets.reset();
  }

  const std::filesystem::path& path() const { return path_; }

  AppSettings load() {
    open();
    auto member = document_.find(kSettingsStoreKey);
    RepairedSettings repaired = repair_stored_settings(member == document_.end() ? nullptr : &*member);
    if (repaired.salvaged) keep_copy_before_salvage(repaired);
    merge_vault_keys(repaired.settings);
    // A failed save is logged and stays pending; the caller still gets the repaired record.
    if (repaired.changed || has_keys_to_move(repaired.settings)) (void)persist(repaired.settings);
    return std::move(repaired.settings);
  }

  Status write(const AppSettings& settings) {
    open();
    return persist(settings);
  }

  Status flush() {
    if (!dirty_) return {};
    return write_document();
  }

 private:
  enum class Vault { None, Available, Unavailable };

  // Reads the file once; later loads work on the document in memory.
  void open() {
    if (opened_) return;
    opened_ = true;
    document_ = json::object();
    if (const size_t removed = remove_stale_temporaries(path_); removed > 0)
      LOG_INFO(kTarget, "Removed {} temporary settings files left by interrupted writes", removed);
    read_document();
    if (!options_.secrets) {
      vault_ = Vault::None;
      return;
    }
    auto secrets = options_.secrets->load_all();
    if (secrets) {
      vault_ = Vault::Available;
      vault_keys_ = std::move(secrets).value();
    } else {
      vault_ = Vault::Unavailable;
      vault_error_ = secrets.error();
    }
  }

  void read_document() {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) return;
    // The file may hold API keys: a file left readable by others is made owner-only.
    struct stat info {};
    if (::stat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
      ::chmod(path_.c_str(), S_IRUSR | S_IWUSR);
    std::string problem;
    auto text = read_small_file(path_, kSettingsLimits.max_bytes);
    if (!text) {
      problem = text.error();
    } else {
      auto parsed = parse_settings_file_text(text.value());
      if (parsed && parsed.value().is_object()) {
        document_ = std::move(parsed).value();
        return;
      }
      problem = parsed ? "it does not hold a JSON object" : parsed.error();
    }
    // The next write would replace the file; keep what was there for the user to recover.
    auto kept = move_settings_aside(path_, "unreadable");
    if (!kept) {
      LOG_WARN(kTarget,
               "Settings file {} is unusable ({}) and could not be set aside: {}; starting from defaults",
               path_.string(), problem, kept.error());
    } else {
      LOG_WARN(kTarget, "Settings file {} is unusable ({}); kept as {}, starting from defaults",
               path_.string(), problem, kept.value().string());
    }
  }

  // A load that resets stored values keeps the file as it was, so that nothing the user
  // stored (API keys above all) is lost beyond recovery.
  void keep_copy_before_salvage(const RepairedSettings& repaired) {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) return;
    const std::string fields = repaired.reset_fields.empty()
                                   ? std::string("all fields")
                                   : fmt::format("{}", fmt::join(repaired.reset_fields, ", "));
    auto kept = copy_settings_aside(path_, "salvaged");
    if (!kept) {
      LOG_WARN(kTarget, "Settings reset to defaults: {}; the earlier file {} could not be copied: {}", fields,
               path_.string(), kept.error());
    } else {
      LOG_WARN(kTarget, "Settings reset to defaults: {}; the earlier file is kept as {}", fields,
               kept.value().string());
    }
  }

  // Keys the file leaves empty because the secret store holds them.
  void merge_vault_keys(AppSettings& settings) const {
    for (auto& [id, key] : settings.post_process_api_keys) {
      if (!key.empty()) continue;
      if (auto it = vault_keys_.find(id); it != vault_keys_.end()) key = it->second;
    }
  }

  // Clear keys (from an older file, or kept there while the secret store was away) that
  // the secret store can now take.
  bool has_keys_to_move(const AppSettings& settings) const {
    if (vault_ != Vault::Available) return false;
    for (const auto& [id, key] : settings.post_process_api_keys) {
      if (key.empty()) continue;
      auto it = vault_keys_.find(id);
      if (it == vault_keys_.end() || it->second != key) return true;
    }
    return false;
  }

  // Puts the keys into the secret store where it answers and the record into the file.
  Status persist(const AppSettings& settings) {
    json stored = settings_to_json_value(settings);
    json& stored_keys = stored["post_process_api_keys"];
    bool clear_keys_left = false;
    for (const auto& [id, key] : settings.post_process_api_keys) {
      if (vault_ == Vault::Available) sync_vault_key(id, key);
      if (key.empty()) continue;
      auto held = vault_keys_.find(id);
      if (vault_ != Vault::None && held != vault_keys_.end() && held->second == key)
        stored_keys[id] = "";
      else
        clear_keys_left = true;
    }
    if (clear_keys_left && vault_ == Vault::Unavailable && !warned_clear_keys_) {
      warned_clear_keys_ = true;
      LOG_WARN(
          kTarget,
          "The secret service is not available ({}); API keys are kept in the settings file {}, readable "
          "only by you",
          vault_error_, path_.string());
    }
    document_[std::string(kSettingsStoreKey)] = std::move(stored);
    return write_document();
  }

  // Brings one key of the secret store in line with the record. A failure leaves the
  // stored secret as it was and makes the store unavailable for the rest of the run.
  void sync_vault_key(const std::string& id, const std::string& key) {
    auto held = vault_keys_.find(id);
    if (key.empty()) {
      if (held == vault_keys_.end()) return;
      if (auto removed = options_.secrets->remove(id); removed) {
        vault_keys_.erase(held);
      } else {
        LOG_WARN(kTarget, "Could not delete the API key of '{}' from the secret service: {}", id,
                 removed.error());
      }
      return;
    }
    if (held != vault_keys_.end() && held->second == key) return;
    if (auto stored = options_.secrets->store(id, key); stored) {
      vault_keys_[id] = key;
    } else {
      vault_ = Vault::Unavailable;
      vault_error_ = stored.error();
    }
  }

  Status write_document() {
    auto status = write_file_atomically(path_, document_.dump(2) + "\n");
    dirty_ = !status.ok();
    if (!status) LOG_ERROR(kTarget, "Failed to save settings: {}", status.error());
    return status;
  }

  std::filesystem::path path_;
  SettingsStoreOptions options_;
  bool opened_ = false;
  json document_;       // the file's object: the record under "settings", other members kept
  bool dirty_ = false;  // document_ is newer than the file because a write failed
  Vault vault_ = Vault::None;
  std::map<std::string, std::string> vault_keys_;  // what the secret store holds, by provider id
  std::string vault_error_;
  bool warned_clear_keys_ = false;
};

namespace {

// Open settings files by path, alive while an application handle keeps them. Guarded by
// the settings lock.
std::map<std::filesystem::path, std::weak_ptr<SettingsFile>>& open_files() {
  static std::map<std::filesystem::path, std::weak_ptr<SettingsFile>> files;
  return files;
}

void flush_at_exit() {
  (void)flush_settings();
}

// The settings file of this application, opened on first use. Settings lock held.
Result<std::shared_ptr<SettingsFile>> settings_file(AppHandle& app) {
  auto folder = app.app_data_dir();
  if (!folder) return make_error(fmt::format("Failed to initialize store: {}", folder.error()));
  const std::filesystem::path path = folder.value() / kSettingsFileName;
  if (auto file = app.try_state<SettingsFile>(); file && file->path() == path) return file;
  auto& files = open_files();
  std::shared_ptr<SettingsFile> file = files[path].lock();
  if (!file) {
    auto options = app.try_state<SettingsStoreOptions>();
    file = std::make_shared<SettingsFile>(path, options ? *options : SettingsStoreOptions{});
    files[path] = file;
    static std::once_flag exit_hook;
    std::call_once(exit_hook, [] { std::atexit(flush_at_exit); });
  }
  app.manage<SettingsFile>(file);
  return file;
}

[[noreturn]] void fail_store(const std::string& error) {
  LOG_ERROR(kTarget, "{}", error);
  (void)flush_settings();
  std::abort();
}

}  // namespace

Result<nlohmann::json> parse_settings_file_text(std::string_view text) {
  return parse_json_within(text, kSettingsLimits);
}

void configure_settings_store(AppHandle& app, SettingsStoreOptions options) {
  app.manage<SettingsStoreOptions>(std::make_shared<SettingsStoreOptions>(std::move(options)));
}

Result<AppSettings> try_load_stored_settings(AppHandle& app) {
  std::lock_guard lock(settings_lock());
  auto file = settings_file(app);
  if (!file) return std::move(file).take_error();
  return file.value()->load();
}

AppSettings load_stored_settings(AppHandle& app) {
  auto settings = try_load_stored_settings(app);
  if (!settings) fail_store(settings.error());
  return std::move(settings).value();
}

AppSettings get_settings(AppHandle& app) {
  AppSettings settings = load_stored_settings(app);
  LOG_DEBUG(kTarget, "Loaded settings: {}", debug_app_settings(settings));
  return settings;
}

Status try_write_settings(AppHandle& app, const AppSettings& settings) {
  std::lock_guard lock(settings_lock());
  auto file = settings_file(app);
  if (!file) return std::move(file).take_error();
  return file.value()->write(settings);
}

void write_settings(AppHandle& app, const AppSettings& settings) {
  std::lock_guard lock(settings_lock());
  auto file = settings_file(app);
  if (!file) fail_store(file.error());
  // A failed save is logged by the store and retried by the next write or flush.
  (void)file.value()->write(settings);
}

Result<AppSettings> try_update_settings(AppHandle& app, const std::function<void(AppSettings&)>& change) {
  std::lock_guard lock(settings_lock());
  auto file = settings_file(app);
  if (!file) return std::move(file).take_error();
  AppSettings settings = file.value()->load();
  const AppSettings loaded = settings;
  change(settings);
  // A change that changed nothing leaves the file (and the secret store) alone.
  if (settings != loaded) (void)file.value()->write(settings);
  return settings;
}

AppSettings update_settings(AppHandle& app, const std::function<void(AppSettings&)>& change) {
  auto settings = try_update_settings(app, change);
  if (!settings) fail_store(settings.error());
  return std::move(settings).value();
}

Status flush_settings() {
  std::unique_lock lock(settings_lock(), std::defer_lock);
  if (!lock.try_lock_for(kFlushLockWait))
    return make_error("Failed to flush settings: the settings are in use");
  Status result;
  for (auto& [path, weak] : open_files()) {
    if (auto file = weak.lock()) {
      if (auto status = file->flush(); !status) result = std::move(status);
    }
  }
  return result;
}

}  // namespace parlen

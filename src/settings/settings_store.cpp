#include "src/settings/settings_store.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "src/settings/json_form.h"
#include "src/settings/kept_copies.h"
#include "src/settings/keyring_writer.h"
#include "src/settings/migrations.h"
#include "src/utils/atomic_file.h"
#include "src/utils/json_limits.h"
#include "src/utils/log.h"
#include "src/utils/log_service.h"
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

// Why the secret store did not take a key, as the settings show it after "could not be saved
// to the keyring: ": the store's own text without its lead naming the call.
std::string keyring_reason(const std::string& error, const std::string& id) {
  const std::string lead = fmt::format("Failed to store the secret '{}': ", id);
  return error.starts_with(lead) ? error.substr(lead.size()) : error;
}

struct StorageListener {
  std::mutex mutex;  // guards listener
  std::function<void()> listener;
};

StorageListener& storage_listener() {
  static StorageListener listener;
  return listener;
}

void tell_api_key_storage_changed() {
  std::function<void()> listener;
  {
    std::lock_guard lock(storage_listener().mutex);
    listener = storage_listener().listener;
  }
  if (listener) listener();
}

}  // namespace

// One settings file and what this process knows of it. Every member function runs with
// the settings lock held; the lock guards all members.
//
// With a secret store, the file holds no API key: the keys of this run are held here, and a
// writer puts each new one into the secret store off the caller's thread. A key the store
// cannot take (no service, no default keyring, a prompt declined) is held for this run only
// and named in the notices. A key an older file still holds in the clear stays there until
// the secret store has answered for it, then leaves the file whatever the answer.
class SettingsFile : public std::enable_shared_from_this<SettingsFile> {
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
    take_keys(repaired.settings);
    // A failed save is logged and stays pending; the caller still gets the repaired record.
    if (repaired.changed) (void)persist(repaired.settings);
    return std::move(repaired.settings);
  }

  Status write(const AppSettings& settings) {
    open();
    return persist(settings);
  }

  // The providers whose key this run holds but the secret store has not taken, with why.
  std::map<std::string, std::string> unsaved_keys() {
    open();
    return unsaved_;
  }

  // Asks the secret store again for a key it did not take, now allowed to prompt.
  void retry_unsaved_key(const std::string& id) {
    open();
    if (!writer_ || !unsaved_.contains(id)) return;
    if (auto held = keys_.find(id); held != keys_.end())
      writer_->store(id, held->second, SecretPrompt::Allowed);
  }

  // The secret store's answer for one key; true when the notices changed.
  bool settle(const KeyringWriter::Outcome& outcome) {
    if (outcome.removal) {
      if (!outcome.status)
        LOG_WARN(kTarget, "Could not delete the API key of '{}' from the secret service: {}", outcome.id,
                 outcome.status.error());
      return unsaved_.erase(outcome.id) > 0;
    }
    bool changed = false;
    if (outcome.status) {
      changed = unsaved_.erase(outcome.id) > 0;
    } else {
      LOG_WARN(kTarget,
               "The API key of '{}' could not be saved to the keyring ({}); it is kept for this run only",
               outcome.id, outcome.status.error());
      std::string& reason = unsaved_[outcome.id];
      const std::string why = keyring_reason(outcome.status.error(), outcome.id);
      changed = reason != why;
      reason = why;
    }
    // Whatever the answer, the key leaves the file now: in the keyring, or held for this run.
    if (clear_in_file_.erase(outcome.id) > 0) {
      json& stored = document_[std::string(kSettingsStoreKey)];
      if (stored.is_object() && stored["post_process_api_keys"].is_object() &&
          stored["post_process_api_keys"].contains(outcome.id))
        stored["post_process_api_keys"][outcome.id] = "";
      (void)write_document();
    }
    return changed;
  }

  bool wait_for_secret_store(std::chrono::milliseconds limit) {
    return !writer_ || writer_->wait_until_idle(limit);
  }

  // What a caller needs to wait for the read of the stored keys: none without a secret store.
  struct KeysRead {
    std::mutex mutex;  // guards answered
    std::condition_variable answered_changed;
    bool answered = false;
  };
  std::optional<std::pair<std::shared_ptr<KeysRead>, std::chrono::steady_clock::time_point>> keys_read() {
    open();
    if (!writer_) return std::nullopt;
    return std::make_pair(keys_read_, keys_asked_at_ + kKeysReadLimit);
  }

  // The secret store's answer to the read of every key, whenever it comes. A key this run has
  // set meanwhile stays as the run has it (a key emptied meanwhile was no change: the run did
  // not know it, and the store keeps it).
  void take_read_keys(Result<std::map<std::string, std::string>> secrets) {
    keys_answered_ = true;
    {
      std::lock_guard lock(keys_read_->mutex);
      keys_read_->answered = true;
    }
    keys_read_->answered_changed.notify_all();
    const auto waited = std::chrono::steady_clock::now() - keys_asked_at_;
    if (!secrets) {
      LOG_WARN(kTarget,
               "The API keys in the secret service cannot be read ({}); they are not used in this run",
               secrets.error());
      return;
    }
    if (waited >= kKeysReadLimit)
      LOG_INFO(kTarget, "The secret service answered after {} ms; its API keys are used from now on",
               std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    for (auto& [id, key] : secrets.value()) {
      log::register_secret(key);
      keys_.try_emplace(id, std::move(key));
    }
  }

  Status flush() {
    if (!dirty_) return {};
    return write_document();
  }

 private:
  // How long a start goes on as usual before it says that the secret service has not answered.
  static constexpr std::chrono::seconds kKeysReadLimit{2};

  // Reading never asks the user; a locked keyring answers with an error, and its keys are then
  // not known to this run. In the background, a service that never answers (a hung keyring)
  // holds only the reading thread, which is left behind: no load waits for it, and until it
  // answers the run goes on without the stored keys.
  void start_reading_keys(const std::weak_ptr<SettingsFile>& weak) {
    keys_asked_at_ = std::chrono::steady_clock::now();
    if (!options_.read_keys_in_background) return take_read_keys(options_.secrets->load_all());
    std::thread([weak, secrets = options_.secrets] {
      auto read = secrets->load_all();
      std::lock_guard lock(settings_lock());
      if (auto file = weak.lock()) file->take_read_keys(std::move(read));
    }).detach();
  }

  // Says once, at the first load after the limit, that the keys are not there yet.
  void note_unanswered_read() {
    if (!writer_ || keys_answered_ || told_unanswered_) return;
    if (std::chrono::steady_clock::now() - keys_asked_at_ < kKeysReadLimit) return;
    told_unanswered_ = true;
    LOG_WARN(kTarget,
             "The secret service has not answered within {} s; the run goes on without the stored API keys "
             "until it does",
             kKeysReadLimit.count());
  }

  // Reads the file once; later loads work on the document in memory.
  void open() {
    if (opened_) return;
    opened_ = true;
    document_ = json::object();
    if (const size_t removed = remove_stale_temporaries(path_); removed > 0)
      LOG_INFO(kTarget, "Removed {} temporary settings files left by interrupted writes", removed);
    read_document();
    if (!options_.secrets) return;
    std::weak_ptr<SettingsFile> weak = weak_from_this();
    start_reading_keys(weak);
    writer_ =
        std::make_shared<KeyringWriter>(options_.secrets, [weak](const KeyringWriter::Outcome& outcome) {
          bool changed = false;
          {
            std::lock_guard lock(settings_lock());
            auto file = weak.lock();
            if (!file) return;
            changed = file->settle(outcome);
          }
          if (changed) tell_api_key_storage_changed();
        });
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

  // The keys of the record as this run holds them. A key the file holds in the clear is taken
  // for this run and handed to the secret store, without a prompt (nobody asked for one now).
  void take_keys(AppSettings& settings) {
    if (!writer_) return;
    note_unanswered_read();
    for (auto& [id, key] : settings.post_process_api_keys) {
      auto held = keys_.find(id);
      if (key.empty()) {
        if (held != keys_.end()) key = held->second;
        continue;
      }
      if (clear_in_file_.contains(id) && held != keys_.end() && held->second == key) continue;
      keys_[id] = key;
      clear_in_file_.insert(id);
      writer_->store(id, key, SecretPrompt::Never);
    }
  }

  // Writes the record; with a secret store the file gets an empty text for every key (or the
  // clear key an older file held, until the store has answered), and each changed key goes
  // to the secret store, which may prompt: the user has just changed it.
  Status persist(const AppSettings& settings) {
    json stored = settings_to_json_value(settings);
    if (writer_) {
      json& stored_keys = stored["post_process_api_keys"];
      for (const auto& [id, key] : settings.post_process_api_keys) {
        auto held = keys_.find(id);
        // An empty key where this run knows none is no change: a key the secret store would
        // not hand out at start is never removed by a write that could not see it.
        const bool changed = held == keys_.end() ? !key.empty() : held->second != key;
        if (changed) {
          clear_in_file_.erase(id);
          if (key.empty()) {
            keys_.erase(held);
            writer_->remove(id);
          } else {
            keys_[id] = key;
            writer_->store(id, key, SecretPrompt::Allowed);
          }
        }
        stored_keys[id] = clear_in_file_.contains(id) ? key : "";
      }
    }
    document_[std::string(kSettingsStoreKey)] = std::move(stored);
    return write_document();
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
  // With a secret store: the keys of this run by provider id, what the file still holds in
  // the clear, and the keys the store did not take, with why.
  std::shared_ptr<KeyringWriter> writer_;
  std::map<std::string, std::string> keys_;
  std::set<std::string> clear_in_file_;
  std::map<std::string, std::string> unsaved_;
  // The read of the stored keys: when it was asked, whether it has answered, whether the run
  // was told it has not.
  std::chrono::steady_clock::time_point keys_asked_at_;
  bool keys_answered_ = false;
  bool told_unanswered_ = false;
  std::shared_ptr<KeysRead> keys_read_ = std::make_shared<KeysRead>();
};

namespace {

// Open settings files by path, alive while an application handle keeps them. Guarded by
// the settings lock.
std::map<std::filesystem::path, std::weak_ptr<SettingsFile>>& open_files() {
  static std::map<std::filesystem::path, std::weak_ptr<SettingsFile>> files;
  return files;
}

void flush_at_exit() {
  // A key saved a moment ago still reaches the keyring; a prompt the user leaves open does not
  // hold the exit.
  (void)wait_for_secret_store(std::chrono::seconds(2));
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

std::map<std::string, std::string> unsaved_api_keys(AppHandle& app) {
  std::lock_guard lock(settings_lock());
  auto file = settings_file(app);
  if (!file) return {};
  return file.value()->unsaved_keys();
}

bool wait_for_stored_api_keys(AppHandle& app) {
  std::optional<std::pair<std::shared_ptr<SettingsFile::KeysRead>, std::chrono::steady_clock::time_point>>
      read;
  {
    std::lock_guard lock(settings_lock());
    auto file = settings_file(app);
    if (!file) return true;
    read = file.value()->keys_read();
  }
  if (!read) return true;
  // Waited for without the settings lock: the answer takes it.
  auto& [state, until] = *read;
  std::unique_lock lock(state->mutex);
  return state->answered_changed.wait_until(lock, until, [&] { return state->answered; });
}

void set_api_key_storage_listener(std::function<void()> listener) {
  std::lock_guard lock(storage_listener().mutex);
  storage_listener().listener = std::move(listener);
}

void retry_unsaved_api_key(AppHandle& app, const std::string& provider_id) {
  std::lock_guard lock(settings_lock());
  if (auto file = settings_file(app)) file.value()->retry_unsaved_key(provider_id);
}

bool wait_for_secret_store(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<SettingsFile>> files;
  {
    std::unique_lock lock(settings_lock(), std::defer_lock);
    if (!lock.try_lock_for(kFlushLockWait)) return false;
    for (auto& [path, weak] : open_files())
      if (auto file = weak.lock()) files.push_back(std::move(file));
  }
  // Waited for without the settings lock: the writer's answers take it.
  const auto until = std::chrono::steady_clock::now() + limit;
  bool idle = true;
  for (auto& file : files) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    idle = file->wait_for_secret_store(std::max(left, std::chrono::milliseconds(0))) && idle;
  }
  return idle;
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

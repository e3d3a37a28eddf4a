#pragma once
// Persistence of the settings record in `settings_store.json` in the application data
// folder (the portable data folder in portable mode). There is no settings object in
// memory for callers: every reader loads, every change is load, change, write.
//
// Threads and locks: every function here may be called from any thread. One
// process-wide settings lock serialises loads (which may write back their repairs),
// writes and the change helper `update_settings`, so no change is lost and a load's
// repair never overwrites a newer write. The lock is held only for the file and
// secret-store work of one call; it is never held across a caller's side effects.
//
// API keys: outside portable mode, with a secret store configured, the file holds an empty
// text in place of every key and the records handed out carry the keys. The keys live in
// the secret store; each change goes there off the caller's thread (a store may prompt, for
// as long as the user takes). A key the secret store cannot take (no service, no default
// keyring, a prompt declined) is held in memory for this run only and listed by
// `unsaved_api_keys`; a key an older file holds in the clear is moved into the secret store
// without a prompt, and leaves the file whatever the answer. Reading the secret store never
// prompts: keys it will not hand out (a locked keyring) are not known to the run, and an
// empty key never replaces one of them. Without a secret store (portable mode) the keys
// stay in the file (mode 0600).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/secrets/secret_store.h"
#include "src/app/app_handle.h"
#include "src/settings/settings_types.h"

namespace parlen {

inline constexpr std::string_view kSettingsFileName = "settings_store.json";
// The member of the settings file that holds the record.
inline constexpr std::string_view kSettingsStoreKey = "settings";

struct SettingsStoreOptions {
  // Portable mode keeps everything, API keys included, in the data folder beside the
  // executable; the secret store is then not used.
  bool portable_mode = false;
  // Where API keys are kept outside portable mode. None: they stay in the settings file.
  std::shared_ptr<SecretStore> secrets;
  // true: the stored keys are read on a thread of their own and no load waits for them, so a
  // secret store that never answers holds no start; loads go without the keys until it has
  // answered. Callers that need the keys wait with wait_for_stored_api_keys. false: the first
  // load reads them.
  bool read_keys_in_background = false;
};

// The settings file's text as a JSON document, within the limits of size and nesting that
// keep a crafted file from exhausting memory or the stack; an error names what is wrong.
// A load treats a file that fails here as unreadable.
Result<nlohmann::json> parse_settings_file_text(std::string_view text);

// Sets how this application's settings store treats API keys. Call once at start-up,
// before the first load; without it the keys stay in the settings file.
void configure_settings_store(AppHandle& app, SettingsStoreOptions options);

// The stored record, repaired (salvage, migrations, missing bindings, built-in
// providers); repairs are written back at once. The only failure is a store that cannot
// be opened (no application data folder): the error starts "Failed to initialize store".
Result<AppSettings> try_load_stored_settings(AppHandle& app);
// As above; a store that cannot be opened is fatal (logged, pending writes flushed, abort).
AppSettings load_stored_settings(AppHandle& app);
// The settings accessor of the shortcut start-up: a load that also logs the record's
// debug text (API keys hidden) at debug level.
AppSettings get_settings(AppHandle& app);

// Stores the whole record. A failure to write the file is logged and the write stays
// pending for flush_settings; a store that cannot be opened is fatal, as for the load.
Status try_write_settings(AppHandle& app, const AppSettings& settings);
void write_settings(AppHandle& app, const AppSettings& settings);

// The one way to change settings: load, apply `change` (a pure edit of the record: no
// side effects, no settings calls of its own), write when the record changed, all under the
// settings lock. Returns the record as stored.
Result<AppSettings> try_update_settings(AppHandle& app, const std::function<void(AppSettings&)>& change);
AppSettings update_settings(AppHandle& app, const std::function<void(AppSettings&)>& change);

// The providers whose API key this run holds but the secret store did not take, each with
// the reason (never the key). Empty without a secret store.
std::map<std::string, std::string> unsaved_api_keys(AppHandle& app);
// Called, on the secret store's writing thread and with no settings lock held, whenever the
// list of `unsaved_api_keys` changes; one listener for the process (none: nobody is told).
void set_api_key_storage_listener(std::function<void()> listener);
// Asks the secret store once more, now allowed to prompt, for a provider's key it did not
// take (the user saves the same key again). Does nothing for a key that is stored.
void retry_unsaved_api_key(AppHandle& app, const std::string& provider_id);
// Waits until the secret store has answered the read of the stored keys, at most until 2 s
// after it was asked (a store that does not answer by then is waited for no more); whether it
// has answered. True at once without a secret store or when the first load read them.
bool wait_for_stored_api_keys(AppHandle& app);
// Waits, at most `limit`, until the secret store has answered for every key handed to it;
// whether it has.
bool wait_for_secret_store(std::chrono::milliseconds limit);

// Writes whatever is not yet in the files (after a failed write). Safe to call on every
// exit path, fatal ones included: it waits at most a moment for the settings lock and
// reports an error instead of blocking when another thread holds it.
Status flush_settings();

}  // namespace parlen

#pragma once
// The owner of the dictation history: the SQLite database `history.db` and the `recordings`
// folder in the application data folder.
//
// Threads: every operation may run on any thread, and several at once. The manager holds no
// connection and no lock; its fields never change after creation. Each operation opens its own
// connection on its own thread and closes it on return; SQLite's file locking, with a busy
// timeout of 5000 ms, orders concurrent writers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "src/app/app_handle.h"
#include "src/managers/history/history_entry.h"
#include "src/managers/history/sqlite_db.h"

namespace parlen::history {

// A database found unusable at start and moved aside for a new one.
struct SetAsideDatabase {
  std::string problem;            // why it could not be used
  std::filesystem::path kept_as;  // where it went
};

class HistoryManager {
 public:
  // Resolves the paths, creates the recordings folder (owner-only) when missing and brings the
  // database to the newest schema. A database that can never be opened is moved aside and
  // replaced by a new one; any other failure (a database from a newer version above all) means
  // the application cannot start.
  static Result<std::shared_ptr<HistoryManager>> create(AppHandle& app);

  // The database this start moved aside, if it did.
  const std::optional<SetAsideDatabase>& set_aside_database() const { return set_aside_; }

  AppHandle& app_handle() const { return *app_; }
  const std::filesystem::path& recordings_dir() const { return recordings_dir_; }
  const std::filesystem::path& db_path() const { return db_path_; }

  Status init_database() const;
  Result<SqliteConnection> open_connection() const;

  // The newest entry by timestamp with a non-empty transcript (the tray copies it).
  Result<std::optional<HistoryEntry>> get_latest_completed_entry() const;

  // A page of entries older than `cursor` (an id), newest first; `limit` is capped at 100.
  // Without a limit the whole history comes back and the cursor is not applied.
  Result<PaginatedHistory> get_history_entries(std::optional<int64_t> cursor,
                                               std::optional<uint64_t> limit) const;
  // Flips the saved flag in one statement and announces it; "Query returned no rows" when the
  // id has no row.
  Status toggle_saved_status(int64_t id) const;
  // Deletes the row, then its recording, and announces it.
  Status delete_entry(int64_t id) const;
  Result<std::optional<HistoryEntry>> get_entry_by_id(int64_t id) const;
  // The recordings folder joined with `file_name`; touches no file.
  std::filesystem::path get_audio_file_path(std::string_view file_name) const;
  // Replaces the three texts of a row, reads it back and announces it.
  Result<HistoryEntry> update_transcription(int64_t id, const std::string& transcription_text,
                                            const std::optional<std::string>& post_processed_text,
                                            const std::optional<std::string>& post_process_prompt) const;

  // Current Unix time in seconds; replaceable so that tests can place rows at exact ages.
  int64_t now() const { return clock_(); }
  void set_clock_for_testing(std::function<int64_t()> clock) { clock_ = std::move(clock); }

 private:
  HistoryManager(AppHandle& app, std::filesystem::path recordings_dir, std::filesystem::path db_path);
  // Opens the database, converts the old migration tracking and applies the migrations;
  // true when the history table was there before (false for a file this start filled).
  Result<bool> bring_schema_up_to_date() const;
  // Completes or removes what interrupted saves left in the recordings folder and removes
  // recordings no row names, except those listed in `kept_list` as older than the database.
  // A database made anew at this start (`held_schema` false) lists the recordings it found
  // there and removes none of them. Before any dictation can run.
  void sweep_recordings_at_start(bool held_schema, const std::filesystem::path& kept_list) const;
  // Removes an entry's recording after its row is gone; failures are logged, not returned.
  void remove_recording(int64_t id, const std::string& file_name) const;

  AppHandle* app_;
  std::filesystem::path recordings_dir_;
  std::filesystem::path db_path_;
  std::function<int64_t()> clock_;
  std::optional<SetAsideDatabase> set_aside_;
};

// Sends "history-update-payload" to every window.
Status emit_history_update(AppHandle& app, const HistoryUpdatePayload& payload);

}  // namespace parlen::history

/*
 * Brings the history store to a usable state at start, then reads, pages, edits and deletes its
 * entries. An entry is a database row plus an audio file that the row names, so the order of steps
 * decides what is left when one of them fails. create() goes from folder to damage check, database
 * file, schema and finally the sweep, which compares the folder with the rows. The later
 * operations open a connection of their own. Those that change a row send an event after the
 * change is stored, and a failed event is logged without failing the operation.
 */
#include "src/managers/history/history_manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "src/managers/history/damaged_database.h"
#include "src/managers/history/kept_recordings.h"
#include "src/managers/history/migrations.h"
#include "src/managers/history/recording_file_name.h"
#include "src/managers/history/recording_sweep.h"
#include "src/utils/log.h"

namespace parlen::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "parlen_app_lib::managers::history";
constexpr uint64_t kMaxPageSize = 100;

// Default for clock_; fractions of a second are dropped, not rounded.
int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Recordings are private speech: the folder is created readable by its owner only.
Status ensure_recordings_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return {};
  const fs::path parent = dir.parent_path();
  // Missing parents get the default mode; only the last folder is made with 0700 below.
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec)
    return make_error(
        fmt::format("Failed to create recordings directory {}: {}", dir.string(), ec.message()));
  // The mode is given to mkdir itself, so the folder is never open to others, not even briefly.
  // EEXIST counts as success because something else may have created the folder since the check
  // above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return make_error(fmt::format("Failed to create recordings directory {}: {}", dir.string(),
                                  std::error_code(errno, std::generic_category()).message()));
  LOG_DEBUG(kLogTarget, "Created recordings directory: {}", dir.string());
  return {};
}

// The database holds every transcript: created readable by its owner only (SQLite gives its
// journals the database's mode), and one an earlier version left open is closed up.
void make_database_private(const fs::path& db_path) {
  // O_EXCL makes this succeed only when nothing has the name yet, so an existing database is
  // neither opened nor changed here. The empty file it leaves is a valid new database to SQLite,
  // and SQLite then keeps its 0600 mode.
  const int fd = ::open(db_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  // Reached when the file exists or could not be created. lstat does not follow links, so only a
  // regular file is changed, and only if group or others have some access: 0644 becomes 0600,
  // while 0600 is left as it is. Nothing is reported from here.
  struct stat info {};
  if (::lstat(db_path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    ::chmod(db_path.c_str(), S_IRUSR | S_IWUSR);
}

// Callers have already stored their change, so a lost event must not turn into an error that reads
// as a failed change.
void log_emit_failure(const Status& emitted) {
  if (!emitted) LOG_ERROR(kLogTarget, "Failed to emit history-updated event: {}", emitted.error());
}

}  // namespace

void HistoryManager::remove_recording(int64_t id, const std::string& file_name) const {
  // The name comes from a database row. A name with folder parts could lead the unlink below out
  // of the recordings folder, so such a file is left alone and only logged.
  if (!is_plain_file_name(file_name)) {
    LOG_WARN(kLogTarget, "Not deleting the recording of entry {}: '{}' is not a plain file name", id,
             file_name);
    return;
  }
  const fs::path path = get_audio_file_path(file_name);
  std::error_code ec;
  // status() follows links, so a link with no target counts as gone and stays. For a link whose
  // target exists, unlink removes the link and not the target.
  if (!fs::exists(fs::status(path, ec))) return;  // already gone, or unreadable: nothing to do
  if (::unlink(path.c_str()) != 0)
    LOG_ERROR(kLogTarget, "Failed to delete audio file {}: {}", file_name,
              std::error_code(errno, std::generic_category()).message());
}

namespace {

// Steps the statement until it reports no further row. One failing step or unreadable row discards
// what was collected, so callers never take a partial list for a complete one.
Result<std::vector<HistoryEntry>> collect_entries(SqliteStatement& stmt) {
  std::vector<HistoryEntry> entries;
  for (;;) {
    Result<bool> row = stmt.step();
    if (!row) return std::move(row).take_error();
    if (!*row) return entries;
    Result<HistoryEntry> entry = map_row(stmt);
    if (!entry) return std::move(entry).take_error();
    entries.push_back(std::move(*entry));
  }
}

// The entry stored under `id`; none when no row has it.
Result<std::optional<HistoryEntry>> select_entry(SqliteConnection& connection, int64_t id) {
  Result<SqliteStatement> stmt = SqliteStatement::prepare(
      connection, std::string(kEntryColumns) + "FROM transcription_history WHERE id = ?1");
  if (!stmt) return std::move(stmt).take_error();
  Status bound = stmt->bind(1, id);
  if (!bound) return std::move(bound).take_error();
  Result<bool> row = stmt->step();
  if (!row) return std::move(row).take_error();
  // No such row is a success holding an empty optional; callers can tell it from a failed query.
  if (!*row) return std::optional<HistoryEntry>();
  Result<HistoryEntry> entry = map_row(*stmt);
  if (!entry) return std::move(entry).take_error();
  return std::optional<HistoryEntry>(std::move(*entry));
}

}  // namespace

// app_ is a plain pointer to the caller's handle, so the handle must outlive the manager.
HistoryManager::HistoryManager(AppHandle& app, fs::path recordings_dir, fs::path db_path)
    : app_(&app),
      recordings_dir_(std::move(recordings_dir)),
      db_path_(std::move(db_path)),
      clock_(system_now) {}

Result<std::shared_ptr<HistoryManager>> HistoryManager::create(AppHandle& app) {
  Result<fs::path> data_dir = app.app_data_dir();
  if (!data_dir) return std::move(data_dir).take_error();
  // The constructor is private, which std::make_shared cannot reach, hence the direct new.
  std::shared_ptr<HistoryManager> manager(
      new HistoryManager(app, *data_dir / "recordings", *data_dir / "history.db"));
  Status folder = ensure_recordings_dir(manager->recordings_dir_);
  if (!folder) return std::move(folder).take_error();
  // Must run before the file is created and the schema applied: once a damaged database has been
  // moved away, those two steps build the new one under the same path.
  if (std::optional<std::string> damage = find_database_damage(manager->db_path_)) {
    Result<fs::path> kept = set_database_aside(manager->db_path_);
    if (!kept)
      return make_error(fmt::format("History database {} is unusable ({}) and could not be set aside: {}",
                                    manager->db_path_.string(), *damage, kept.error()));
    LOG_WARN(kLogTarget, "History database {} is unusable ({}); kept as {}, starting a new one",
             manager->db_path_.string(), *damage, kept->string());
    // Moves both strings out, so it has to follow the log line that still reads them.
    manager->set_aside_ = SetAsideDatabase{std::move(*damage), std::move(*kept)};
  }
  make_database_private(manager->db_path_);
  // The answer tells whether the history table existed before this start. It has to reach the
  // sweep, because a new database names no recordings and every file would otherwise look
  // orphaned.
  Result<bool> held_schema = manager->bring_schema_up_to_date();
  if (!held_schema) return std::move(held_schema).take_error();
  manager->sweep_recordings_at_start(*held_schema, *data_dir / kKeptRecordingsFileName);
  return manager;
}

// Same work as at start, without the sweep; whether the table was there before is dropped.
Status HistoryManager::init_database() const {
  Result<bool> held_schema = bring_schema_up_to_date();
  if (!held_schema) return std::move(held_schema).take_error();
  return {};
}

Result<bool> HistoryManager::bring_schema_up_to_date() const {
  LOG_INFO(kLogTarget, "Initializing database at {}", db_path_.string());
  Result<SqliteConnection> connection = open_connection();
  if (!connection) return std::move(connection).take_error();
  // Asked before anything is written: an empty file, or one only this start created, has no
  // rows that could name a recording.
  Result<bool> held_schema = has_history_table(*connection);
  if (!held_schema) return std::move(held_schema).take_error();
  // Has to come before the version is read and the migrations run. It may raise user_version from
  // 0, and apply_migrations starts at that number, so steps recorded as done are not run again.
  Status converted = convert_legacy_migration_tracking(*connection);
  if (!converted) return std::move(converted).take_error();
  Result<int64_t> before = read_user_version(*connection);
  if (!before) return std::move(before).take_error();
  LOG_DEBUG(kLogTarget, "Database version before migration: {}", *before);
  Status migrated = apply_migrations(*connection);
  if (!migrated) return std::move(migrated).take_error();
  Result<int64_t> after = read_user_version(*connection);
  if (!after) return std::move(after).take_error();
  // Both numbers are read after the conversion, so a converted database that needs no further step
  // is logged as already up to date.
  if (*after > *before) {
    LOG_INFO(kLogTarget, "Database migrated from version {} to {}", *before, *after);
  } else {
    LOG_DEBUG(kLogTarget, "Database already at latest version {}", *after);
  }
  return *held_schema;
}

// Nothing is returned: a failure here is logged and the start goes on. Each doubtful case is
// settled by removing less, either by clearing remove_unlisted or by leaving before the sweep.
void HistoryManager::sweep_recordings_at_start(bool held_schema, const fs::path& kept_list) const {
  SweepOptions options;
  if (!held_schema) {
    // Made anew: whatever the folder holds came before this database and stays, now and at
    // every later start.
    options.remove_unlisted = false;
    Result<size_t> listed = write_kept_recordings(kept_list, recordings_dir_);
    if (!listed) {
      LOG_WARN(kLogTarget, "The recordings from before this history database could not be listed: {}",
               listed.error());
    } else if (*listed > 0) {
      LOG_INFO(kLogTarget,
               "History database made anew with {} recordings already in the folder; they are kept "
               "(listed in {})",
               *listed, kept_list.string());
    }
  } else if (std::optional<std::set<std::string>> kept = read_kept_recordings(kept_list)) {
    // A missing list is read as an empty set, so the usual start without any kept recordings also
    // comes this way.
    options.kept = std::move(*kept);
  } else {
    // The list exists but its names are unknown, so a file without a row might be one that it
    // protects.
    options.remove_unlisted = false;
    LOG_WARN(kLogTarget, "{} cannot be read; no recording is taken for one without a history entry",
             kept_list.string());
  }
  // Names found in the rows. The block below closes the connection before any file is touched.
  std::set<std::string> listed;
  {
    Result<SqliteConnection> connection = open_connection();
    // An error from opening is passed on into stmt and then into row, so the single check after
    // the loop covers opening, preparing and stepping.
    Result<SqliteStatement> stmt =
        connection ? SqliteStatement::prepare(*connection, "SELECT file_name FROM transcription_history")
                   : Result<SqliteStatement>(std::move(connection).take_error());
    Result<bool> row = stmt ? stmt->step() : Result<bool>(std::move(stmt).take_error());
    // Ends on the last row as well as on an error; the test after the loop tells the two apart.
    while (row && *row) {
      listed.insert(stmt->column_text(0));
      row = stmt->step();
    }
    // A list cut short by an error would make recordings that do have a row look orphaned, so the
    // sweep is skipped entirely.
    if (!row) {
      LOG_WARN(kLogTarget, "Recordings left as they are: the history rows could not be read: {}",
               row.error());
      return;
    }
  }
  const SweepCount swept = sweep_recordings(recordings_dir_, listed, options);
  // Nothing was changed, so nothing is logged.
  if (swept.completed + swept.partial_removed + swept.unlisted_removed == 0) return;
  LOG_INFO(kLogTarget,
           "Recordings tidied at start: {} completed after an interrupted save, {} partial and {} without a "
           "history entry removed",
           swept.completed, swept.partial_removed, swept.unlisted_removed);
}

Result<SqliteConnection> HistoryManager::open_connection() const {
  return SqliteConnection::open(db_path_);
}

Result<std::optional<HistoryEntry>> HistoryManager::get_latest_completed_entry() const {
  Result<SqliteConnection> connection = open_connection();
  if (!connection) return std::move(connection).take_error();
  Result<SqliteStatement> stmt = SqliteStatement::prepare(
      *connection,
      std::string(kEntryColumns) +
          "FROM transcription_history WHERE transcription_text != '' ORDER BY timestamp DESC LIMIT 1");
  if (!stmt) return std::move(stmt).take_error();
  // LIMIT 1 leaves at most one row. The vector is empty when there are no entries or when each has
  // an empty transcript.
  Result<std::vector<HistoryEntry>> entries = collect_entries(*stmt);
  if (!entries) return std::move(entries).take_error();
  if (entries->empty()) return std::optional<HistoryEntry>();
  return std::optional<HistoryEntry>(std::move(entries->front()));
}

Result<PaginatedHistory> HistoryManager::get_history_entries(std::optional<int64_t> cursor,
                                                             std::optional<uint64_t> limit) const {
  Result<SqliteConnection> connection = open_connection();
  if (!connection) return std::move(connection).take_error();
  std::string sql = std::string(kEntryColumns) + "FROM transcription_history ";
  const bool limited = limit.has_value();
  // A limit of 500 becomes 100 and a limit of 20 stays 20. Without a limit n is 0 and is not used.
  const uint64_t n = limited ? std::min(*limit, kMaxPageSize) : 0;
  // The comparison is strict, so the entry whose id is the cursor is not repeated on the next
  // page. The row count is ?2 here but ?1 in the query without a cursor; the binding below has to
  // match.
  if (limited && cursor) {
    sql += "WHERE id < ?1 ORDER BY id DESC LIMIT ?2";
  } else if (limited) {
    sql += "ORDER BY id DESC LIMIT ?1";
  } else {
    sql += "ORDER BY id DESC";
  }
  Result<SqliteStatement> stmt = SqliteStatement::prepare(*connection, sql);
  if (!stmt) return std::move(stmt).take_error();
  if (limited) {
    // One row more than the page tells whether an older entry exists.
    const int64_t fetch = static_cast<int64_t>(n) + 1;
    // A default Status is a success, so without a cursor the chain goes straight on to the row
    // count.
    Status bound = cursor ? stmt->bind(1, *cursor) : Status();
    if (bound) bound = stmt->bind(cursor ? 2 : 1, fetch);
    if (!bound) return std::move(bound).take_error();
  }
  Result<std::vector<HistoryEntry>> entries = collect_entries(*stmt);
  if (!entries) return std::move(entries).take_error();
  PaginatedHistory page{std::move(*entries), false};
  // With a limit of 20, 21 rows are asked for. If 21 come back, the oldest is dropped and has_more
  // is set; 20 or fewer are the end of the history. A limit of 0 gives an empty page whose
  // has_more tells whether a matching entry exists.
  if (limited && page.entries.size() > n) {
    page.entries.pop_back();
    page.has_more = true;
  }
  return page;
}

Status HistoryManager::toggle_saved_status(int64_t id) const {
  Result<SqliteConnection> connection = open_connection();
  if (!connection) return std::move(connection).take_error();
  // One statement, so two simultaneous toggles cannot both read the same old flag.
  Result<SqliteStatement> stmt = SqliteStatement::prepare(
      *connection, "UPDATE transcription_history SET saved = NOT saved WHERE id = ?1 RETURNING saved");
  if (!stmt) return std::move(stmt).take_error();
  Status bound = stmt->bind(1, id);
  if (!bound) return bound;
  Result<bool> row = stmt->step();
  if (!row) return std::move(row).take_error();
  // RETURNING yields a row only for an updated one, so no row means an unknown id. No event is
  // sent then.
  if (!*row) return make_error(std::string(kNoRowsError));
  // Copied out now, because the column can be read only while the statement stands on its row.
  const bool saved = stmt->column_int64(0) != 0;
  // The toggle is logged and announced only if the statement also finishes without an error.
  Status finished = stmt->run();
  if (!finished) return finished;
  LOG_DEBUG(kLogTarget, "Toggled saved status for entry {}: {}", id, saved);
  log_emit_failure(emit_history_update(*app_, HistoryUpdatePayload::toggled(id)));
  return {};
}

Status HistoryManager::delete_entry(int64_t id) const {
  Result<SqliteConnection> connection = open_connection();
  if (!connection) return std::move(connection).take_error();
  // Read before the deletion, since the file name is known only from the row. This lookup uses a
  // second connection of its own.
  Result<std::optional<HistoryEntry>> entry = get_entry_by_id(id);
  if (!entry) return std::move(entry).take_error();
  // The row goes first: if its deletion fails, the entry keeps its recording.
  Result<SqliteStatement> stmt =
      SqliteStatement::prepare(*connection, "DELETE FROM transcription_history WHERE id = ?1");
  if (!stmt) return std::move(stmt).take_error();
  Status bound = stmt->bind(1, id);
  if (!bound) return bound;
  Status deleted = stmt->run();
  if (!deleted) return deleted;
  // An unknown id leaves the optional empty and no file is touched. The DELETE then matched
  // nothing, yet the event is still sent and the call succeeds.
  if (*entry) remove_recording(id, (*entry)->file_name);
  LOG_DEBUG(kLogTarget, "Deleted history entry with id: {}", id);
  log_emit_failure(emit_history_update(*app_, HistoryUpdatePayload::deleted(id)));
  return {};
}

Result<std::optional<HistoryEntry>> HistoryManager::get_entry_by_id(int64_t id) const {
  Result<SqliteConnection> connection = open_connection();
  if (!connection) return std::move(connection).take_error();
  return select_entry(*connection, id);
}

// The name is not checked here. Joining an absolute path would replace the folder altogether, so a
// caller with a doubtful name has to test it first, as remove_recording does.
fs::path HistoryManager::get_audio_file_path(std::string_view file_name) const {
  return recordings_dir_ / fs::path(file_name);
}

Result<HistoryEntry> HistoryManager::update_transcription(
    int64_t id, const std::string& transcription_text, const std::optional<std::string>& post_processed_text,
    const std::optional<std::string>& post_process_prompt) const {
  Result<SqliteConnection> connection = open_connection();
  if (!connection) return std::move(connection).take_error();
  {
    // All three text columns are written on each call, so leaving out an optional text does not
    // keep its old value. The enclosing block ends this statement before the row is read back.
    Result<SqliteStatement> update = SqliteStatement::prepare(
        *connection,
        "UPDATE transcription_history SET transcription_text = ?1, post_processed_text = ?2, "
        "post_process_prompt = ?3 WHERE id = ?4");
    if (!update) return std::move(update).take_error();
    Status bound = update->bind(1, std::string_view(transcription_text));
    if (bound) bound = update->bind(2, post_processed_text);
    if (bound) bound = update->bind(3, post_process_prompt);
    if (bound) bound = update->bind(4, id);
    if (!bound) return std::move(bound).take_error();
    Status ran = update->run();
    if (!ran) return std::move(ran).take_error();
    // An UPDATE that matches no row is still a success to SQLite; only the change count shows that
    // the id is unknown. A row rewritten with equal texts still counts as changed.
    if (connection->changes() == 0) return make_error(fmt::format("History entry {} not found", id));
  }
  // Read back so that the caller and the event get the whole row, including the columns not
  // touched here.
  Result<std::optional<HistoryEntry>> entry = select_entry(*connection, id);
  if (!entry) return std::move(entry).take_error();
  // Possible when another connection deletes the row between the update and this read.
  if (!*entry) return make_error(std::string(kNoRowsError));
  LOG_DEBUG(kLogTarget, "Updated transcription for history entry {}", id);
  // Has to come before the return, which moves the entry out.
  log_emit_failure(emit_history_update(*app_, HistoryUpdatePayload::updated(**entry)));
  return std::move(**entry);
}

Status emit_history_update(AppHandle& app, const HistoryUpdatePayload& payload) {
  // The record goes out with its members in declaration order, as every typed event does.
  return app.emit(kHistoryUpdateEvent, to_json(payload));
}

}  // namespace parlen::history

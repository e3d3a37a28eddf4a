/*
 * Applies the user's retention rule by reading the candidate rows first and deleting them
 * afterwards. cleanup_history_entries loads the stored settings, picks the count or the age rule
 * and gets the unsaved rows from select_rows, then hands them to delete_history_row_and_wav, which
 * opens a connection of its own. No transaction spans the deletions, so rows deleted before a
 * database error stay deleted. Database errors go back to the caller, while trouble with a
 * recording is logged and the loop goes on.
 */
#include "src/managers/history/retention.h"

#include <unistd.h>

#include <system_error>

#include "src/managers/history/recording_file_name.h"
#include "src/settings/settings_store.h"
#include "src/utils/log.h"

namespace parlen::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "parlen_app_lib::managers::history";

// Age limit of each period in seconds, by the period's index; 0 for the rules without one.
// "Months" are a fixed 90 days.
constexpr int64_t kRetentionOffsets[] = {0, 0, -259200, -1209600, -7776000};

using Rows = std::vector<std::pair<int64_t, std::string>>;

// `sql` must contain ?1 exactly when `cutoff` is given. The rows are copied out and the statement
// is finalised on return, so this read has ended before another connection starts deleting.
Result<Rows> select_rows(SqliteConnection& connection, std::string_view sql, std::optional<int64_t> cutoff) {
  Result<SqliteStatement> stmt = SqliteStatement::prepare(connection, sql);
  if (!stmt) return std::move(stmt).take_error();
  if (cutoff) {
    Status bound = stmt->bind(1, *cutoff);
    if (!bound) return std::move(bound).take_error();
  }
  const int id_column = stmt->column_index("id");
  const int name_column = stmt->column_index("file_name");
  Rows rows;
  for (;;) {
    Result<bool> row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    // SQLite types belong to values, not columns, and its column getters convert silently; without
    // this check a malformed id could come back as 0 and be used for the DELETE.
    if (stmt->column_type(id_column) != SQLITE_INTEGER || stmt->column_type(name_column) != SQLITE_TEXT)
      return make_error("Invalid column type in retention query (id must be an integer, file_name a text)");
    rows.emplace_back(stmt->column_int64(id_column), stmt->column_text(name_column));
  }
  return rows;
}

}  // namespace

Status cleanup_history_entries(const HistoryManager& manager) {
  const AppSettings settings = load_stored_settings(manager.app_handle());
  const RecordingRetentionPeriod period = settings.recording_retention_period;
  if (period == RecordingRetentionPeriod::Never) return {};

  Result<SqliteConnection> connection = manager.open_connection();
  if (!connection) return std::move(connection).take_error();

  if (period == RecordingRetentionPeriod::PreserveLimit) {
    Result<Rows> rows =
        select_rows(*connection,
                    "SELECT id, file_name FROM transcription_history WHERE saved = 0 ORDER BY timestamp DESC",
                    std::nullopt);
    if (!rows) return std::move(rows).take_error();
    // The limit counts unsaved entries alone, newest first. With a limit of 5 and 8 rows, indexes
    // 5 to 7 are deleted, the three oldest; a limit of 0 deletes every unsaved entry.
    if (rows->size() <= settings.history_limit) return {};
    const Rows beyond(rows->begin() + static_cast<std::ptrdiff_t>(settings.history_limit), rows->end());
    Result<size_t> removed = delete_history_row_and_wav(manager, beyond);
    if (!removed) return std::move(removed).take_error();
    if (*removed != 0) LOG_DEBUG(kLogTarget, "Cleaned up {} old history entries by count", *removed);
    return {};
  }

  // The period's numeric value indexes the table, so enum and table must keep the same order. At
  // index 2 and a current time of 1000000 the cutoff is 740800; an entry stamped exactly 740800
  // stays, as the query uses a strict comparison.
  const int64_t cutoff = manager.now() + kRetentionOffsets[static_cast<size_t>(period)];
  Result<Rows> rows = select_rows(
      *connection, "SELECT id, file_name FROM transcription_history WHERE saved = 0 AND timestamp < ?1",
      cutoff);
  if (!rows) return std::move(rows).take_error();
  Result<size_t> removed = delete_history_row_and_wav(manager, *rows);
  if (!removed) return std::move(removed).take_error();
  if (*removed != 0)
    LOG_DEBUG(kLogTarget, "Cleaned up {} old history entries based on retention period", *removed);
  return {};
}

Result<size_t> delete_history_row_and_wav(const HistoryManager& manager, const Rows& rows) {
  if (rows.empty()) return size_t{0};
  Result<SqliteConnection> connection = manager.open_connection();
  if (!connection) return std::move(connection).take_error();
  Result<SqliteStatement> stmt =
      SqliteStatement::prepare(*connection, "DELETE FROM transcription_history WHERE id = ?1");
  if (!stmt) return std::move(stmt).take_error();
  size_t removed = 0;
  for (const auto& [id, file_name] : rows) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so this must come
    // before bind on every round after the first.
    stmt->reset();
    Status bound = stmt->bind(1, id);
    if (bound) bound = stmt->run();
    if (!bound) return std::move(bound).take_error();
    // The row is already gone here, so a refused name costs nothing but a file left in place.
    if (!is_plain_file_name(file_name)) {
      LOG_WARN(kLogTarget, "Not deleting the recording of entry {}: '{}' is not a plain file name", id,
               file_name);
      continue;
    }
    const fs::path path = manager.get_audio_file_path(file_name);
    std::error_code ec;
    if (!fs::exists(fs::status(path, ec))) continue;
    // After a failed unlink no row names the file any more, which makes it an unlisted recording
    // for sweep_recordings.
    if (::unlink(path.c_str()) != 0) {
      LOG_ERROR(kLogTarget, "Failed to delete WAV file {}: {}", file_name,
                std::error_code(errno, std::generic_category()).message());
      continue;
    }
    LOG_DEBUG(kLogTarget, "Deleted old WAV file: {}", file_name);
    ++removed;
  }
  return removed;
}

}  // namespace parlen::history

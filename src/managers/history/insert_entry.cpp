/*
 * Stores a finished dictation as a row, moves its recording into place, applies retention and
 * announces the entry. Until the recording is in place an error ends the call and is returned;
 * after that, failures are only logged, because the entry already exists. The clock, connection,
 * target path and event channel all come from the manager that is passed in.
 */
#include "src/managers/history/insert_entry.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "src/managers/history/history_title.h"
#include "src/managers/history/retention.h"
#include "src/utils/log.h"

namespace parlen::history {

namespace {
constexpr std::string_view kLogTarget = "parlen_app_lib::managers::history";

// Gives the stored row its recording; a recording that cannot take its place takes the row
// away with it.
Status place_recording(SqliteConnection& connection, int64_t id, const std::filesystem::path& staged,
                       const std::filesystem::path& final_path) {
  // rename puts the file in place in one step, replacing a file of that name. It cannot cross file
  // systems, so the staged file has to be on the same one as the recordings folder.
  if (::rename(staged.c_str(), final_path.c_str()) == 0) return {};
  // Saved at once, because the database calls below may overwrite errno.
  const std::string why = std::strerror(errno);
  Result<SqliteStatement> remove =
      SqliteStatement::prepare(connection, "DELETE FROM transcription_history WHERE id = ?1");
  // If preparing the DELETE fails, its error is carried into the same check as a failed bind or
  // run. The caller gets the rename error either way; a failed removal is only logged, and the row
  // then remains.
  Status removed = remove ? remove->bind(1, id) : Status(std::move(remove).take_error());
  if (removed) removed = remove->run();
  if (!removed)
    LOG_ERROR(kLogTarget, "Failed to remove history entry {} after its recording was lost: {}", id,
              removed.error());
  return make_error(
      fmt::format("Failed to move recording {} to {}: {}", staged.string(), final_path.string(), why));
}

}  // namespace

Result<HistoryEntry> insert_history_entry(const HistoryManager& manager, std::string file_name,
                                          std::string transcription_text, bool post_process_requested,
                                          std::optional<std::string> post_processed_text,
                                          std::optional<std::string> post_process_prompt,
                                          std::optional<std::filesystem::path> staged_recording) {
  // The clock is read once, so the stored timestamp and the title describe the same second.
  const int64_t timestamp = manager.now();
  std::string title = format_history_title(timestamp);

  Result<SqliteConnection> connection = manager.open_connection();
  if (!connection) return std::move(connection).take_error();
  Result<SqliteStatement> stmt = SqliteStatement::prepare(
      *connection,
      "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
      "post_processed_text, post_process_prompt, post_process_requested) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!stmt) return std::move(stmt).take_error();
  // Each step runs only if the one before succeeded, so the first error is the one returned. The
  // strings are moved into the entry only after run(), and stay intact while they are bound.
  Status bound = stmt->bind(1, std::string_view(file_name));
  if (bound) bound = stmt->bind(2, timestamp);
  if (bound) bound = stmt->bind(3, int64_t{0});
  if (bound) bound = stmt->bind(4, std::string_view(title));
  if (bound) bound = stmt->bind(5, std::string_view(transcription_text));
  if (bound) bound = stmt->bind(6, post_processed_text);
  if (bound) bound = stmt->bind(7, post_process_prompt);
  if (bound) bound = stmt->bind(8, int64_t{post_process_requested ? 1 : 0});
  if (bound) bound = stmt->run();
  if (!bound) return std::move(bound).take_error();

  // SQLite keeps this id per connection. The connection is local to this call, so inserts made
  // elsewhere at the same time cannot change it.
  const int64_t id = connection->last_insert_rowid();
  if (staged_recording) {
    // Uses file_name before it is moved into the entry below.
    Status placed =
        place_recording(*connection, id, *staged_recording, manager.get_audio_file_path(file_name));
    if (!placed) return std::move(placed).take_error();
  }

  // Built from the values just stored instead of reading the row again, so it must agree with the
  // bindings above: saved is false here and 0 there.
  HistoryEntry entry{id,
                     std::move(file_name),
                     timestamp,
                     false,
                     std::move(title),
                     std::move(transcription_text),
                     std::move(post_processed_text),
                     std::move(post_process_prompt),
                     post_process_requested};
  LOG_DEBUG(kLogTarget, "Saved history entry with id {}", entry.id);

  // The row is stored whatever retention does; a failure here must not make the caller think
  // the dictation was lost, nor hide the new row from the front-end.
  Status retained = cleanup_history_entries(manager);
  if (!retained)
    LOG_ERROR(kLogTarget, "History retention failed after saving entry {}: {}", entry.id, retained.error());

  // Sent whether or not retention succeeded, and after it has run.
  Status emitted = emit_history_update(manager.app_handle(), HistoryUpdatePayload::added(entry));
  if (!emitted) LOG_ERROR(kLogTarget, "Failed to emit history-updated event: {}", emitted.error());
  return entry;
}

}  // namespace parlen::history

#include "src/managers/history/insert_entry.h"

#include "src/managers/history/history_title.h"
#include "src/managers/history/retention.h"
#include "src/utils/log.h"

namespace parlen::history {

namespace {
constexpr std::string_view kLogTarget = "parlen_app_lib::managers::history";
}  // namespace

Result<HistoryEntry> insert_history_entry(const HistoryManager& manager, std::string file_name,
                                          std::string transcription_text, bool post_process_requested,
                                          std::optional<std::string> post_processed_text,
                                          std::optional<std::string> post_process_prompt) {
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

  HistoryEntry entry{connection->last_insert_rowid(),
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

  Status emitted = emit_history_update(manager.app_handle(), HistoryUpdatePayload::added(entry));
  if (!emitted) LOG_ERROR(kLogTarget, "Failed to emit history-updated event: {}", emitted.error());
  return entry;
}

}  // namespace parlen::history

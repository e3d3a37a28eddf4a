#pragma once
// The history schema: its migrations, the conversion of the older migration-tracking table, and
// the runner that brings a database to the newest version in one transaction.

#include <cstdint>
#include <string_view>

#include "src/managers/history/sqlite_db.h"

namespace parlen::history {

// Migration k brings `user_version` from k-1 to k.
inline constexpr std::string_view kMigrations[] = {
    "CREATE TABLE IF NOT EXISTS transcription_history ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "file_name TEXT NOT NULL, "
    "timestamp INTEGER NOT NULL, "
    "saved BOOLEAN NOT NULL DEFAULT 0, "
    "title TEXT NOT NULL, "
    "transcription_text TEXT NOT NULL"
    ");",
    "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_requested BOOLEAN NOT NULL DEFAULT 0;",
};
inline constexpr int64_t kLatestSchemaVersion = static_cast<int64_t>(std::size(kMigrations));

Result<int64_t> read_user_version(SqliteConnection& connection);

// Whether the database holds the history table (of any version).
Result<bool> has_history_table(SqliteConnection& connection);

// Databases of earlier releases recorded applied migrations in `_legacy_migrations` and left
// `user_version` at 0; carries that count over once. The old table is never changed.
Status convert_legacy_migration_tracking(SqliteConnection& connection);

// Applies every pending migration and sets `user_version` in one transaction; a failure rolls
// all of it back. A database newer than this program is refused untouched.
Status apply_migrations(SqliteConnection& connection);

}  // namespace parlen::history

/*
 * Brings the database schema up to the newest version, using SQLite's user_version as the count of
 * migrations already applied. An older tracking table is first translated into that number, then
 * the remaining scripts run in one transaction. The conversion has to come first, or applied
 * scripts would be run again.
 */
#include "src/managers/history/migrations.h"

#include <fmt/format.h>

#include "src/utils/log.h"

namespace parlen::history {

namespace {

constexpr std::string_view kLogTarget = "parlen_app_lib::managers::history";

// Reads a single integer; nothing when the query fails or returns no row.
Result<int64_t> query_int(SqliteConnection& connection, std::string_view sql) {
  Result<SqliteStatement> stmt = SqliteStatement::prepare(connection, sql);
  if (!stmt) return std::move(stmt).take_error();
  Result<bool> row = stmt->step();
  if (!row) return std::move(row).take_error();
  if (!*row) return make_error(std::string(kNoRowsError));
  return stmt->column_int64(0);
}

// The pragma takes no bound parameter; the value is an integer formatted by us.
Status set_user_version(SqliteConnection& connection, int64_t version) {
  return connection.execute_batch(fmt::format("PRAGMA user_version = {};", version));
}

}  // namespace

Result<int64_t> read_user_version(SqliteConnection& connection) {
  return query_int(connection, "PRAGMA user_version");
}

Result<bool> has_history_table(SqliteConnection& connection) {
  Result<int64_t> present =
      query_int(connection,
                "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='transcription_history'");
  if (!present) return std::move(present).take_error();
  return *present != 0;
}

Status convert_legacy_migration_tracking(SqliteConnection& connection) {
  Result<int64_t> present = query_int(
      connection, "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='_legacy_migrations'");
  // A failed query is treated like a missing table: there is nothing to convert, and the start
  // goes on.
  if (!present || *present == 0) return {};
  Result<int64_t> version = read_user_version(connection);
  if (!version) return std::move(version).take_error();
  // A version of 1 or more shows that user_version is already in use, so a leftover tracking table
  // cannot set it back.
  if (*version >= 1) return {};
  // Successful steps 1, 2 and 3 give 3; if step 3 is marked as failed, the result is 2. An empty
  // table gives 0.
  Result<int64_t> applied =
      query_int(connection, "SELECT COALESCE(MAX(version), 0) FROM _legacy_migrations WHERE success = 1");
  // An unreadable table also counts as 0 and leaves user_version as it is.
  const int32_t n = applied ? static_cast<int32_t>(*applied) : 0;
  if (n <= 0) return {};
  LOG_INFO(kLogTarget, "Converting migration tracking from the earlier database layer: {} migrations applied",
           n);
  Status set = set_user_version(connection, n);
  if (!set) return set;
  LOG_INFO(kLogTarget, "Migration tracking converted: user_version set to {}", n);
  return {};
}

Status apply_migrations(SqliteConnection& connection) {
  Result<int64_t> current = read_user_version(connection);
  if (!current) return std::move(current).take_error();
  // The version is used as an index into kMigrations below, so a negative one must not get
  // through.
  if (*current < 0) return make_error(fmt::format("Invalid database schema version {}", *current));
  if (*current == kLatestSchemaVersion) return {};
  if (*current > kLatestSchemaVersion)
    return make_error(
        fmt::format("Database migration number {} is higher than the newest this program knows ({})",
                    *current, kLatestSchemaVersion));
  // The scripts and the new user_version share one transaction, since SQLite stores that number in
  // the database file itself. A failure at step 3 therefore also undoes steps 1 and 2.
  Status begun = connection.execute_batch("BEGIN DEFERRED");
  if (!begun) return begun;
  // The result of ROLLBACK is ignored so that the caller gets the error that caused it.
  auto roll_back = [&](Status failure) {
    (void)connection.execute_batch("ROLLBACK");
    return failure;
  };
  // The version is also the index of the next script: at version 2 the loop starts with
  // kMigrations[2], which is logged as migration 3.
  for (int64_t k = *current; k < kLatestSchemaVersion; ++k) {
    LOG_DEBUG(kLogTarget, "Applying history migration {}: {}", k + 1, kMigrations[k]);
    Status applied = connection.execute_batch(kMigrations[k]);
    if (!applied)
      return roll_back(make_error(fmt::format("Migration {} failed: {}", k + 1, applied.error())));
  }
  Status versioned = set_user_version(connection, kLatestSchemaVersion);
  if (!versioned) return roll_back(versioned);
  Status committed = connection.execute_batch("COMMIT");
  // A COMMIT that fails, for instance because the database is busy, can leave the transaction
  // open, so it is rolled back too.
  if (!committed) return roll_back(committed);
  LOG_INFO(kLogTarget, "History schema at version {}", kLatestSchemaVersion);
  return {};
}

}  // namespace parlen::history

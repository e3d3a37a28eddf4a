#pragma once
// A thin RAII layer over SQLite for the history store: one connection per operation, statements
// prepared per call and finalised with it, every value bound. Errors carry SQLite's message.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace parlen::history {

// The error of a query that had to return a row and returned none.
inline constexpr std::string_view kNoRowsError = "Query returned no rows";

class SqliteConnection {
 public:
  // Read-write, created when missing, URI names, no per-connection mutex (each connection
  // stays on the thread that opened it), extended result codes, 5000 ms busy timeout.
  static Result<SqliteConnection> open(const std::filesystem::path& path);

  SqliteConnection(SqliteConnection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // Runs one or more statements without parameters.
  Status execute_batch(std::string_view sql);
  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  int64_t changes() const { return sqlite3_changes64(db_); }
  std::string last_error() const { return sqlite3_errmsg(db_); }
  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class SqliteStatement {
 public:
  static Result<SqliteStatement> prepare(SqliteConnection& connection, std::string_view sql);

  SqliteStatement(SqliteStatement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
  }
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  SqliteStatement& operator=(SqliteStatement&&) = delete;
  ~SqliteStatement();

  // Parameters are numbered from 1, as in "?1".
  Status bind(int index, int64_t value);
  Status bind(int index, std::string_view value);
  Status bind(int index, const std::optional<std::string>& value);
  Status bind_null(int index);

  // true: a row is ready; false: the statement has finished.
  Result<bool> step();
  // Runs a statement that returns no rows to its end.
  Status run();
  void reset() { sqlite3_reset(stmt_); }

  // Columns of the current row, looked up by name.
  int column_index(std::string_view name) const;  // -1 when absent
  int column_type(int index) const { return sqlite3_column_type(stmt_, index); }
  int64_t column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
  std::string column_text(int index) const;

 private:
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check(int rc) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace parlen::history

/*
 * Turns SQLite's C calls into Result and Status values, taking the error text right after the
 * failing call, before another call on the connection can replace it. Each object owns its handle
 * and releases it in the destructor; a moved-from object holds null, which SQLite's close and
 * finalize accept. A statement also keeps the raw connection handle for its error texts, so it
 * must be destroyed before its connection.
 */
#include "src/managers/history/sqlite_db.h"

namespace parlen::history {

namespace {
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int kBusyTimeoutMs = 5000;
}  // namespace

Result<SqliteConnection> SqliteConnection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed;
    // it is null when SQLite could not allocate one.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // Extended codes keep the primary code in the low byte: 526 & 0xFF is 14, SQLITE_CANTOPEN.
    if ((rc & 0xFF) == SQLITE_CANTOPEN) message += ": " + path.string();
    sqlite3_close(db);
    return make_error(std::move(message));
  }
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    return make_error(std::move(message));
  }
  return SqliteConnection(db);
}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

SqliteConnection::~SqliteConnection() {
  sqlite3_close(db_);
}

Status SqliteConnection::execute_batch(std::string_view sql) {
  // sqlite3_exec reads up to a NUL, which a string_view does not guarantee.
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return make_error(std::move(error));
  }
  return {};
}

Result<SqliteStatement> SqliteStatement::prepare(SqliteConnection& connection, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so `sql` needs no terminator. Just the first statement in it is
  // compiled; execute_batch takes several.
  if (sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK)
    return make_error(connection.last_error());
  return SqliteStatement(connection.handle(), stmt);
}

SqliteStatement::~SqliteStatement() {
  sqlite3_finalize(stmt_);
}

Status SqliteStatement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return make_error(sqlite3_errmsg(db_));
}

Status SqliteStatement::bind(int index, int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

Status SqliteStatement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before step().
  return check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status SqliteStatement::bind(int index, const std::optional<std::string>& value) {
  // An absent value is stored as NULL, which stays distinct from an empty string.
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

Status SqliteStatement::bind_null(int index) {
  return check(sqlite3_bind_null(stmt_, index));
}

Result<bool> SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return make_error(sqlite3_errmsg(db_));
}

Status SqliteStatement::run() {
  for (;;) {
    Result<bool> row = step();
    if (!row) return std::move(row).take_error();
    if (!*row) return {};
  }
}

int SqliteStatement::column_index(std::string_view name) const {
  const int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i)
    if (name == sqlite3_column_name(stmt_, i)) return i;
  return -1;
}

std::string SqliteStatement::column_text(int index) const {
  // The text is fetched before its byte count because the fetch may convert the value and change
  // its size. NULL comes back as an empty string; use column_type to tell them apart.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, index))) : std::string();
}

}  // namespace parlen::history

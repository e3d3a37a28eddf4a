/*
 * Decides whether a database file is beyond use and moves such a file out of the way. The check
 * goes from cheap to costly: first what kind of thing lies at the path, then, for a regular file,
 * a read-only SQLite check. Setting aside renames the database first, then its companion files,
 * and finally trims the older copies.
 */
#include "src/managers/history/damaged_database.h"

#include "src/utils/kept_path.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace parlen::history {

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeptDatabases = 5;
constexpr std::string_view kKind = "unreadable";
// The files SQLite may keep beside a database; a journal left next to the replacement would be
// played into it as if it were its own.
constexpr std::string_view kSidecars[] = {"-journal", "-wal", "-shm"};

std::string kept_prefix(const fs::path& db_path) {
  return db_path.filename().string() + "." + std::string(kKind) + ".";
}

bool is_sidecar(const std::string& name) {
  return std::any_of(std::begin(kSidecars), std::end(kSidecars),
                     [&](std::string_view suffix) { return name.ends_with(suffix); });
}

// Companion files are not counted, so each kept database counts once. Sorting by name puts the
// oldest first as long as the time stamps sort as text. With seven kept, indexes 0 and 1 go and
// five stay. Failures to remove are ignored.
void prune_kept(const fs::path& db_path) {
  const std::string prefix = kept_prefix(db_path);
  std::vector<fs::path> kept;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(db_path.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && !is_sidecar(name)) kept.push_back(entry.path());
  }
  if (kept.size() <= kKeptDatabases) return;
  std::sort(kept.begin(), kept.end());
  for (size_t i = 0; i + kKeptDatabases < kept.size(); ++i) {
    fs::remove_all(kept[i], ec);
    for (std::string_view suffix : kSidecars) fs::remove(kept[i].string() + std::string(suffix), ec);
  }
}

// What SQLite says of the file when it only reads it: damage, or nothing.
std::optional<std::string> sqlite_damage(const fs::path& db_path) {
  sqlite3* db = nullptr;
  // Read-only, so the check cannot create a database. Opening hardly touches the contents, so a
  // file that is no database usually shows itself only in the statement below.
  int rc = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::optional<std::string> damage;
  if (rc == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        const std::string verdict = text ? text : "";
        if (verdict != "ok") damage = fmt::format("its integrity check failed: {}", verdict);
        rc = SQLITE_OK;
      }
    }
    // The low byte is the primary code: 779, an extended form of corruption, gives 11,
    // SQLITE_CORRUPT. Other errors, such as a locked file, are not damage. The message is copied
    // before the statement and connection that own it go away.
    if (!damage && ((rc & 0xFF) == SQLITE_NOTADB || (rc & 0xFF) == SQLITE_CORRUPT))
      damage = std::string(sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
  } else if ((rc & 0xFF) == SQLITE_NOTADB || (rc & 0xFF) == SQLITE_CORRUPT) {
    damage = std::string(sqlite3_errstr(rc));
  }
  // Also needed after a failed open, which can still hand back a connection.
  sqlite3_close(db);
  return damage;
}

}  // namespace

std::optional<std::string> find_database_damage(const fs::path& db_path) {
  struct stat link {};
  if (::lstat(db_path.c_str(), &link) != 0) return std::nullopt;  // absent: a new one is made
  struct stat target {};
  // lstat saw the link itself, stat follows it: only a link whose target does not exist is damage.
  // Other failures, such as a denied folder, report nothing.
  if (::stat(db_path.c_str(), &target) != 0) {
    if (S_ISLNK(link.st_mode) && errno == ENOENT) return std::string("it is a link to nothing");
    return std::nullopt;
  }
  if (S_ISDIR(target.st_mode)) return std::string("it is a folder");
  if (!S_ISREG(target.st_mode)) return std::string("it is not a regular file");
  return sqlite_damage(db_path);
}

Result<fs::path> set_database_aside(const fs::path& db_path) {
  const fs::path kept = fresh_kept_path(db_path, kKind);
  std::error_code ec;
  fs::rename(db_path, kept, ec);
  // The database moves first, so a failure here leaves its companion files untouched beside it.
  if (ec)
    return make_error(fmt::format("cannot move {} to {}: {}", db_path.string(), kept.string(), ec.message()));
  struct stat moved {};
  // chmod follows links, so a moved link is left out to spare its target; a folder would lose the
  // right to be entered.
  if (::lstat(kept.c_str(), &moved) == 0 && S_ISREG(moved.st_mode)) ::chmod(kept.c_str(), S_IRUSR | S_IWUSR);
  for (std::string_view suffix : kSidecars) {
    const fs::path sidecar = db_path.string() + std::string(suffix);
    // Looks at the entry itself, so a dangling link is moved as well.
    if (fs::symlink_status(sidecar, ec).type() == fs::file_type::not_found) continue;
    fs::rename(sidecar, kept.string() + std::string(suffix), ec);
    // A journal that cannot follow its database must not meet the new one.
    if (ec) fs::remove_all(sidecar, ec);
  }
  prune_kept(db_path);
  return kept;
}

}  // namespace parlen::history

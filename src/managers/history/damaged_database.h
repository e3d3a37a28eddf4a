#pragma once
// Telling a history database that cannot be used at all (not a database, damaged pages, a
// folder or a link to nothing in its place) from one that merely cannot be reached right now
// (locked, no permission, a full disk), and setting the former aside.
//
// A desktop application started from a menu shows its standard error to no one: stopping the
// start over a damaged file would leave the user with no window and no reason. The damaged file
// is kept beside the new one for recovery; the recordings stay where they are.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace parlen::history {

// Why the file at `db_path` can never be opened as a history database; nothing when it is
// absent, usable, or fails for a reason that may pass (those are left to the normal start).
std::optional<std::string> find_database_damage(const std::filesystem::path& db_path);

// Moves `db_path`, with any journal SQLite keeps beside it, to
// "history.db.unreadable.<UTC time stamp>" (owner-only); the oldest of more than a few such
// copies are removed. Returns where the database went.
Result<std::filesystem::path> set_database_aside(const std::filesystem::path& db_path);

}  // namespace parlen::history

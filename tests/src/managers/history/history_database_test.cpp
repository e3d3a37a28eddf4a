/*
 * Checks what starting the manager does to a database in each state it may find: none, current,
 * older, tracked by the legacy table, or newer than known. Each test prepares the file with raw
 * SQL, calls HistoryManager::create, and then reads the schema, version and file modes back
 * without the manager. The version that counts is SQLite's user_version, which ends at 4 on
 * success and is unchanged when a start is refused.
 */
#include <sys/stat.h>

#include <optional>

#include "src/managers/history/migrations.h"
#include "tests/src/managers/history/history_fixture.h"
#include "tests/src/managers/history/log_capture.h"

namespace parlen::history {
namespace {

namespace fs = std::filesystem;

// The table before the three post-processing columns exist. Creating it leaves user_version at 0,
// so a start sees it as unmigrated unless the setup says otherwise.
const char* kSixColumnTable =
    "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
    "timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, "
    "transcription_text TEXT NOT NULL);";
const char* kLegacyTable = "CREATE TABLE _legacy_migrations (version INTEGER, success BOOLEAN);";

using HistoryDatabase = HistoryTempDir;

TEST_F(HistoryDatabase, FreshStartCreatesEverything) {
  // Must exist before create runs, or the migration lines would be missed.
  LogCapture log;
  auto manager = HistoryManager::create(*app);
  EXPECT_TRUE(
      log.has({"INFO", "parlen_app_lib::managers::history", "Database migrated from version 0 to 4"}));
  EXPECT_TRUE(log.has({"DEBUG", "Created recordings directory: "}));
  ASSERT_TRUE(manager.ok()) << manager.error();
  EXPECT_EQ(query_int("PRAGMA user_version"), 4);
  for (const char* column : {"id", "file_name", "timestamp", "saved", "title", "transcription_text",
                             "post_processed_text", "post_process_prompt", "post_process_requested"})
    EXPECT_TRUE(has_column(column)) << column;
  // The legacy table is only ever read when present; a new database does not get one.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = '_legacy_migrations'"), 0);
  const fs::path recordings = data_dir / "recordings";
  ASSERT_TRUE(fs::is_directory(recordings));
  struct stat st {};
  ASSERT_EQ(::stat(recordings.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ((*manager)->recordings_dir(), recordings);
  EXPECT_EQ((*manager)->db_path(), db_path());
}

TEST_F(HistoryDatabase, SecondStartChangesNothing) {
  ASSERT_TRUE(HistoryManager::create(*app).ok());
  // Loosened between the two starts to show that the folder's mode is set when it is created and
  // not reset on a later start.
  fs::permissions(data_dir / "recordings", fs::perms(0755));
  LogCapture log;
  ASSERT_TRUE(HistoryManager::create(*app).ok());
  EXPECT_TRUE(log.has({"DEBUG", "Database already at latest version 4"}));
  EXPECT_FALSE(log.has({"Created recordings directory"}));
  EXPECT_EQ(query_int("PRAGMA user_version"), 4);
  EXPECT_EQ(fs::status(data_dir / "recordings").permissions(), fs::perms(0755));
}

// The database holds every transcript: readable by its owner only, whether this start made it
// or an earlier version left it open to others.
TEST_F(HistoryDatabase, TheDatabaseFileIsPrivateToItsOwner) {
  struct Case {
    const char* name;
    std::optional<mode_t> before;
    mode_t after;
  };
  for (const Case& c : {Case{"made now", std::nullopt, 0600}, Case{"left open to all", 0644, 0600},
                        Case{"left open to the group", 0660, 0600}}) {
    SCOPED_TRACE(c.name);
    // All cases share one folder, so the previous case's file must go; with no earlier mode given,
    // create then makes the file itself.
    fs::remove(db_path());
    if (c.before) {
      sql(kSixColumnTable);
      // Set explicitly, because the mode of a file SQLite creates also depends on the process
      // umask.
      ASSERT_EQ(::chmod(db_path().c_str(), *c.before), 0);
    }
    ASSERT_TRUE(HistoryManager::create(*app).ok());
    struct stat st {};
    ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.after);
  }
}

// One database to start from and the expected outcome. version_after and has_prompt_column are
// checked whether or not the start succeeds.
struct LegacyCase {
  const char* name;
  std::string setup;
  bool starts;
  int64_t version_after;
  bool has_prompt_column;
};

TEST_F(HistoryDatabase, LegacyTrackingAndVersions) {
  // At version 0 the legacy list supplies the starting point. Versions 1 to 4 listed means nothing
  // is left to run, while 1 and 2 with a failed 3 resumes at 3 and adds the last two columns. An
  // empty list starts from the beginning, and the second migration fails because its column
  // already exists. Once user_version is 4 it outranks a list that stops at 1. Version 5 is above
  // the latest known and is refused.
  const LegacyCase cases[] = {
      {"legacy lists 1-4",
       std::string(kSixColumnTable) +
           "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;"
           "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;"
           "ALTER TABLE transcription_history ADD COLUMN post_process_requested BOOLEAN NOT NULL DEFAULT 0;" +
           kLegacyTable + "INSERT INTO _legacy_migrations VALUES (1,1),(2,1),(3,1),(4,1);",
       true, 4, true},
      {"legacy lists 1-2, 3 failed",
       std::string(kSixColumnTable) +
           "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;" + kLegacyTable +
           "INSERT INTO _legacy_migrations VALUES (1,1),(2,1),(3,0);",
       true, 4, true},
      {"legacy empty, second migration collides",
       std::string(kSixColumnTable) +
           "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;" + kLegacyTable,
       false, 0, false},
      {"legacy present, already at 4",
       std::string(kSixColumnTable) +
           "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;"
           "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;"
           "ALTER TABLE transcription_history ADD COLUMN post_process_requested BOOLEAN NOT NULL DEFAULT 0;" +
           kLegacyTable + "INSERT INTO _legacy_migrations VALUES (1,1);PRAGMA user_version = 4;",
       true, 4, true},
      {"newer than known", std::string(kSixColumnTable) + "PRAGMA user_version = 5;", false, 5, false},
  };
  for (const LegacyCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db_path());
    sql(c.setup);
    // The whole file is read before the start so that a refused one can be compared byte for byte,
    // which also shows that the migration before the colliding one was rolled back.
    std::ifstream before_file(db_path(), std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(before_file)), {});
    auto manager = HistoryManager::create(*app);
    EXPECT_EQ(manager.ok(), c.starts) << (manager.ok() ? "" : manager.error());
    EXPECT_EQ(query_int("PRAGMA user_version"), c.version_after);
    EXPECT_EQ(has_column("post_process_prompt"), c.has_prompt_column);
    if (!c.starts) {
      std::ifstream after_file(db_path(), std::ios::binary);
      const std::string after((std::istreambuf_iterator<char>(after_file)), {});
      EXPECT_EQ(after, before) << "a refused database must be left untouched";
    }
    if (c.setup.find("_legacy_migrations") != std::string::npos) {
      // The legacy table survives both successful and refused starts.
      EXPECT_EQ(query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = '_legacy_migrations'"), 1);
    }
  }
}

TEST_F(HistoryDatabase, NewerVersionErrorNamesIt) {
  sql(std::string(kSixColumnTable) + "PRAGMA user_version = 5;");
  auto manager = HistoryManager::create(*app);
  ASSERT_FALSE(manager.ok());
  EXPECT_NE(manager.error().find("5"), std::string::npos) << manager.error();
}

TEST_F(HistoryDatabase, MissingDataFolderFails) {
  // These options name no data folder, so there is nowhere to put the database.
  InMemoryAppHandle no_folder(InMemoryAppHandle::Options{});
  EXPECT_FALSE(HistoryManager::create(no_folder).ok());
}

}  // namespace
}  // namespace parlen::history

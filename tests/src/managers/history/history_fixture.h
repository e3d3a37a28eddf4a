/*
 * Gives history tests a private data folder and two levels of setup. HistoryTempDir stops before
 * any manager exists, so a test can shape the database first; HistoryStore goes on to create one,
 * which also makes the tables that add_row needs. The SQL helpers open their own short-lived
 * connection to the same file the manager uses, so they see what it has committed and the manager
 * sees what they write.
 */
#pragma once
// A history manager over a fresh temporary data folder, with helpers that build rows and
// databases directly in SQL.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "src/app/in_memory_app_handle.h"
#include "src/managers/history/history_manager.h"

namespace parlen::history {

class HistoryTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so it keeps counting across the tests of one process; with the process id it gives
    // each test its own folder.
    static int counter = 0;
    data_dir = std::filesystem::temp_directory_path() /
               ("parlen-history-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(data_dir);
    std::filesystem::create_directories(data_dir);
    app = std::make_unique<InMemoryAppHandle>(InMemoryAppHandle::Options{data_dir, {}, {}, true, {"main"}});
  }
  void TearDown() override { std::filesystem::remove_all(data_dir); }

  std::filesystem::path db_path() const { return data_dir / "history.db"; }

  // Runs SQL on the database file directly; fails the test on error.
  void sql(const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
    // Copied before the free below, since SQLite owns the buffer. It stays null when the statement
    // succeeds.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    // Checked after closing, so a failure does not leak the connection. ASSERT leaves this helper
    // only; the calling test goes on.
    ASSERT_EQ(rc, SQLITE_OK) << message << " in " << text;
  }
  int64_t query_int(const std::string& text) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, text.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // Returned when the query yields no row, so -1 can be told from a count of 0.
    int64_t value = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
  }
  bool has_column(const std::string& name) {
    // The count is 0 both for an unknown column and for a missing table. The name is pasted into
    // the SQL, so it must not contain a quote.
    return query_int("SELECT COUNT(*) FROM pragma_table_info('transcription_history') WHERE name = '" + name +
                     "'") == 1;
  }
  void touch(const std::filesystem::path& p, const std::string& content = "RIFF") {
    // Replaces any earlier content. The parent folder must exist, as a failed open is not
    // reported.
    std::ofstream(p) << content;
  }

  std::filesystem::path data_dir;
  std::unique_ptr<InMemoryAppHandle> app;
};

class HistoryStore : public HistoryTempDir {
 protected:
  void SetUp() override {
    // Must run first: it creates the app handle and folder the manager is built on.
    HistoryTempDir::SetUp();
    auto created = HistoryManager::create(*app);
    ASSERT_TRUE(created.ok()) << created.error();
    manager = *created;
  }

  // Adds a row with the given fields; returns its id.
  int64_t add_row(int64_t timestamp, const std::string& text = "text", bool saved = false,
                  const std::string& file_name = "", const char* post = nullptr, bool requested = false) {
    // The default name follows the timestamp, so add_row(10) refers to parlen-10.wav. No file is
    // created, no event is sent and no retention runs.
    const std::string name = file_name.empty() ? "parlen-" + std::to_string(timestamp) + ".wav" : file_name;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
        "post_processed_text, post_process_prompt, post_process_requested) "
        "VALUES (?1, ?2, ?3, 'title', ?4, ?5, NULL, ?6)",
        -1, &stmt, nullptr);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
    sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, timestamp);
    sqlite3_bind_int(stmt, 3, saved);
    sqlite3_bind_text(stmt, 4, text.c_str(), -1, SQLITE_TRANSIENT);
    // A parameter left unbound is stored as NULL, which is how a row without a rewrite is made.
    if (post) sqlite3_bind_text(stmt, 5, post, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 6, requested);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    // The last row id belongs to the connection, so it is read before closing.
    const int64_t id = sqlite3_last_insert_rowid(db);
    sqlite3_close(db);
    return id;
  }

  std::vector<nlohmann::json> history_events() {
    std::vector<nlohmann::json> out;
    for (const RecordedEvent& e : app->events_named(kHistoryUpdateEvent)) out.push_back(e.payload);
    return out;
  }

  std::shared_ptr<HistoryManager> manager;
};

}  // namespace parlen::history

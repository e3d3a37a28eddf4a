/*
 * Exercises reading and changing stored entries through the manager: paging, lookup, toggling,
 * deleting and rewriting. Rows are mostly put in by direct SQL, so the events a test sees come
 * from the manager calls it makes. Each test starts on an empty database of its own, which is why
 * ids can be counted on to start at 1. Failures are provoked in the database itself, with a
 * trigger or a value of the wrong type.
 */
#include <thread>

#include "tests/src/managers/history/history_fixture.h"

namespace parlen::history {
namespace {

namespace fs = std::filesystem;

// Keeps the page's order, so comparing the result checks the sorting as well as the selection.
std::vector<int64_t> ids(const PaginatedHistory& page) {
  std::vector<int64_t> out;
  for (const HistoryEntry& e : page.entries) out.push_back(e.id);
  return out;
}

TEST_F(HistoryStore, PagingByCursor) {
  {
    auto empty = manager->get_history_entries(std::nullopt, 2);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->entries.empty());
    EXPECT_FALSE(empty->has_more);
  }
  // Gives ids 1 to 3 with rising timestamps, so newest first is 3, 2, 1.
  for (int i = 1; i <= 3; ++i) add_row(1000 + i);
  struct Case {
    std::optional<int64_t> cursor;
    std::optional<uint64_t> limit;
    std::vector<int64_t> ids;
    bool has_more;
  };
  // The cursor is the last id already seen and is itself left out: cursor 2 with limit 2 gives
  // just 1. has_more says whether a row remains beyond the page, not whether the page is full:
  // cursor 3 with limit 2 fills it with 2 and 1 and nothing is left. With limit 0 the page is
  // empty, yet has_more is true from the top, as three rows remain, and false below id 1.
  const Case cases[] = {
      {std::nullopt, 2, {3, 2}, true},
      {2, 2, {1}, false},
      {3, 2, {2, 1}, false},  // exactly n older entries
      {std::nullopt, 0, {}, true},
      {1, 0, {}, false},
      {0, 5, {}, false},
      {-4, 5, {}, false},
      {1, 5, {}, false},
      {2, std::nullopt, {3, 2, 1}, false},  // no limit: whole history, cursor not applied
      {std::nullopt, std::nullopt, {3, 2, 1}, false},
  };
  for (const Case& c : cases) {
    auto page = manager->get_history_entries(c.cursor, c.limit);
    ASSERT_TRUE(page.ok()) << page.error();
    // The -99 and 99 stand for an absent cursor or limit in the failure text and play no part in
    // the query.
    EXPECT_EQ(ids(*page), c.ids) << c.cursor.value_or(-99) << "/" << c.limit.value_or(99);
    EXPECT_EQ(page->has_more, c.has_more);
  }
}

TEST_F(HistoryStore, PageSizeIsCappedAt100) {
  // One recursive statement makes 150 rows. The request for 250 is cut to 100, the ids 150 down to
  // 51, and has_more is true for the 50 left.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
      "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
      "SELECT 'f' || i || '.wav', i, 't', 'x' FROM n;");
  auto page = manager->get_history_entries(std::nullopt, 250);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->entries.size(), 100u);
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->entries.front().id, 150);
}

TEST_F(HistoryStore, RowMappingAndJson) {
  const int64_t id = add_row(1700000000, "hello \"world\"", false, "parlen-1.wav", nullptr, true);
  // Any nonzero number in the column must read as true, so 2 is stored where the manager would
  // keep 0 or 1.
  sql("UPDATE transcription_history SET saved = 2 WHERE id = " + std::to_string(id));
  auto entry = manager->get_entry_by_id(id);
  ASSERT_TRUE(entry.ok()) << entry.error();
  ASSERT_TRUE(entry->has_value());
  EXPECT_TRUE((*entry)->saved);
  EXPECT_FALSE((*entry)->post_processed_text.has_value());
  // Compared as text, so the key order is fixed too. Absent optional fields are written as null
  // and not dropped.
  EXPECT_EQ(
      to_json(**entry).dump(),
      "{\"id\":1,\"file_name\":\"parlen-1.wav\",\"timestamp\":1700000000,\"saved\":true,\"title\":\"title\","
      "\"transcription_text\":\"hello "
      "\\\"world\\\"\",\"post_processed_text\":null,\"post_process_prompt\":null,"
      "\"post_process_requested\":true}");
  EXPECT_EQ(to_json(HistoryUpdatePayload::deleted(7)).dump(), "{\"action\":\"deleted\",\"id\":7}");
  // 28 characters reach just past the opening quote of the entry's first key, enough to show the
  // action and the nesting.
  EXPECT_EQ(to_json(HistoryUpdatePayload::added(**entry)).dump().substr(0, 28),
            "{\"action\":\"added\",\"entry\":{\"");
  // An unknown id is a successful lookup with no value, unlike toggling or updating one, which is
  // an error.
  auto missing = manager->get_entry_by_id(99);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(HistoryStore, WrongStorageClassFailsTheOperation) {
  add_row(5);
  // SQLite stores a blob unchanged even in a TEXT column, so the title comes back with the wrong
  // type. The page as a whole fails, and the error names the column.
  sql("UPDATE transcription_history SET title = x'00ff'");
  auto page = manager->get_history_entries(std::nullopt, 10);
  ASSERT_FALSE(page.ok());
  EXPECT_NE(page.error().find("title"), std::string::npos) << page.error();
}

TEST_F(HistoryStore, LatestCompletedEntrySkipsFailedTranscriptions) {
  auto none = manager->get_latest_completed_entry();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // An empty text marks a failed transcription. The row at 300 is the latest by time but empty, so
  // the answer is the one at 200.
  add_row(100, "older");
  add_row(300, "");
  add_row(200, "newest text");
  auto latest = manager->get_latest_completed_entry();
  ASSERT_TRUE(latest.ok());
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->transcription_text, "newest text");
}

TEST_F(HistoryStore, ToggleIsAtomicAndAnnounced) {
  const int64_t id = add_row(10);
  ASSERT_TRUE(manager->toggle_saved_status(id).ok());
  EXPECT_TRUE((*manager->get_entry_by_id(id))->saved);
  ASSERT_TRUE(manager->toggle_saved_status(id).ok());
  EXPECT_FALSE((*manager->get_entry_by_id(id))->saved);
  const auto events = history_events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e, nlohmann::json({{"action", "toggled"}, {"id", id}}));

  app->clear_events();
  // Here the missing row is an error, with SQLite's own wording, and nothing is announced.
  Status missing = manager->toggle_saved_status(99);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Query returned no rows");
  EXPECT_TRUE(history_events().empty());
}

TEST_F(HistoryStore, ConcurrentTogglesAreNeverLost) {
  const int64_t id = add_row(10);
  // Two threads of 15 flips make 30, an even number, so the flag ends where it began. A single
  // flip lost between reading and writing would leave it true.
  auto toggle_many = [&] {
    for (int i = 0; i < 15; ++i) EXPECT_TRUE(manager->toggle_saved_status(id).ok());
  };
  std::thread a(toggle_many), b(toggle_many);
  a.join();
  b.join();
  EXPECT_FALSE((*manager->get_entry_by_id(id))->saved);  // 30 flips
  EXPECT_EQ(history_events().size(), 30u);
}

TEST_F(HistoryStore, DeleteRemovesRowThenRecording) {
  const int64_t id = add_row(10, "t", false, "parlen-10.wav");
  touch(manager->recordings_dir() / "parlen-10.wav");
  ASSERT_TRUE(manager->delete_entry(id).ok());
  EXPECT_FALSE(fs::exists(manager->recordings_dir() / "parlen-10.wav"));
  EXPECT_FALSE(manager->get_entry_by_id(id)->has_value());

  // Missing row: still succeeds and is announced; missing file: no error.
  ASSERT_TRUE(manager->delete_entry(42).ok());
  // No file is made for this row. Together with the unknown id 42, the three deletions give three
  // events in call order.
  const int64_t gone = add_row(11, "t", false, "parlen-11.wav");
  ASSERT_TRUE(manager->delete_entry(gone).ok());
  const auto events = history_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], nlohmann::json({{"action", "deleted"}, {"id", 42}}));
}

TEST_F(HistoryStore, FailedRowDeletionKeepsTheRecording) {
  const int64_t id = add_row(10, "t", false, "parlen-10.wav");
  touch(manager->recordings_dir() / "parlen-10.wav");
  // The trigger makes SQLite refuse the row's deletion. Since the row is deleted first, the
  // failure comes before the file is touched, and no entry is left pointing at a recording that is
  // gone.
  sql("CREATE TRIGGER refuse BEFORE DELETE ON transcription_history BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END;");
  Status deleted = manager->delete_entry(id);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), "refused");
  EXPECT_TRUE(fs::exists(manager->recordings_dir() / "parlen-10.wav"));
  EXPECT_TRUE(history_events().empty());
}

TEST_F(HistoryStore, FileNamesFromTheDatabaseStayInsideTheRecordingsFolder) {
  touch(data_dir / "outside.wav");
  // Joined to the recordings folder, these names lead to a file beside it, the data folder, the
  // folder itself and an absolute path. The row still goes and the call succeeds; no file is
  // removed for it.
  for (const char* name : {"../outside.wav", "..", ".", "/etc/passwd"}) {
    const int64_t id = add_row(10, "t", false, name);
    ASSERT_TRUE(manager->delete_entry(id).ok()) << name;
    EXPECT_FALSE(manager->get_entry_by_id(id)->has_value());
  }
  EXPECT_TRUE(fs::exists(data_dir / "outside.wav"));
  EXPECT_TRUE(fs::is_directory(manager->recordings_dir()));
}

TEST_F(HistoryStore, UpdateTranscriptionRewritesTheTexts) {
  const int64_t id = add_row(10, "old", true, "parlen-10.wav", "old rewrite", true);
  // Passing nullopt clears the earlier rewrite instead of keeping it. The saved flag, the request
  // flag and the file name are not part of the update and stay as they were.
  auto updated = manager->update_transcription(id, "new text", std::nullopt, std::nullopt);
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ(updated->transcription_text, "new text");
  EXPECT_FALSE(updated->post_processed_text.has_value());
  EXPECT_TRUE(updated->saved);
  EXPECT_TRUE(updated->post_process_requested);
  EXPECT_EQ(updated->file_name, "parlen-10.wav");
  const auto events = history_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["action"], "updated");
  EXPECT_EQ(events[0]["entry"]["transcription_text"], "new text");
  EXPECT_TRUE(events[0]["entry"]["post_processed_text"].is_null());

  auto missing = manager->update_transcription(77, "x", std::string("p"), std::string("q"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "History entry 77 not found");
  // Still the one event from the first update, so a failed update announces nothing.
  EXPECT_EQ(history_events().size(), 1u);
}

TEST_F(HistoryStore, AudioFilePathJoinsTheRecordingsFolder) {
  EXPECT_EQ(manager->get_audio_file_path("parlen-1.wav"), manager->recordings_dir() / "parlen-1.wav");
}

}  // namespace
}  // namespace parlen::history

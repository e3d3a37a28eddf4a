/*
 * Follows an entry from insertion to removal: the title it gets, the row and event, the
 * recording's final name, and the retention that may delete both again. insert_history_entry does
 * all of this in one call, and cleanup_history_entries and delete_history_row_and_wav are also
 * called alone to test their steps. Rows, files in the recordings folder and events are checked
 * separately, since a change may touch one and not the others. The last tests start a second
 * manager over leftovers in the folder.
 */
#include <cstdlib>
#include <fstream>
#include <set>

#include "src/managers/history/history_title.h"
#include "src/managers/history/insert_entry.h"
#include "src/managers/history/retention.h"
#include "src/settings/settings_store.h"
#include "tests/src/managers/history/history_fixture.h"
#include "tests/src/managers/history/log_capture.h"

namespace parlen::history {
namespace {

namespace fs = std::filesystem;

class HistorySaving : public HistoryStore {
 protected:
  void set_retention(RecordingRetentionPeriod period, uint64_t limit) {
    // Loaded and written back whole, so other settings keep their values. Retention picks up the
    // change without a new manager.
    AppSettings settings = load_stored_settings(*app);
    settings.recording_retention_period = period;
    settings.history_limit = limit;
    write_settings(*app, settings);
  }
  // Adds an unsaved row with a recording on disk.
  int64_t add_recorded(int64_t timestamp, bool saved = false) {
    // The same pattern as in recording_exists, so a timestamp is enough to find an entry's file.
    // Two entries with one timestamp would share it.
    const std::string name = "parlen-" + std::to_string(timestamp) + ".wav";
    touch(manager->recordings_dir() / name);
    return add_row(timestamp, "t", saved, name);
  }
  bool recording_exists(int64_t timestamp) {
    return fs::exists(manager->recordings_dir() / ("parlen-" + std::to_string(timestamp) + ".wav"));
  }
  int64_t rows() { return query_int("SELECT COUNT(*) FROM transcription_history"); }
};

// Sets the TZ variable for its scope and puts the old state back, including having no TZ at all.
// The variable belongs to the whole process, so no other thread should be using local time
// meanwhile.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied into a string, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
  }
  ~ScopedTz() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
  }

 private:
  std::optional<std::string> old_;
};

TEST(HistoryTitle, TwelveHourClockWithPadding) {
  ScopedTz utc("UTC");
  // Day and hour are padded with a space to two places, minutes with a zero. Hour 0 is written 12
  // with AM and hour 12 stays 12 with PM.
  const std::pair<int64_t, const char*> cases[] = {
      {1741165620, "Recording March  5, 2025 -  9:07AM"},  // 2025-03-05 09:07
      {1741134600, "Recording March  5, 2025 - 12:30AM"},  // 00:30
      {1741176300, "Recording March  5, 2025 - 12:05PM"},  // 12:05
      {1735689540, "Recording December 31, 2024 - 11:59PM"},
  };
  for (const auto& [t, title] : cases) EXPECT_EQ(format_history_title(t), title);
}

TEST(HistoryTitle, FollowsTheLocalZone) {
  ScopedTz berlin("Europe/Berlin");
  // The same instant as the 9:07 case above; Berlin is one hour ahead of UTC in early March.
  EXPECT_EQ(format_history_title(1741165620), "Recording March  5, 2025 - 10:07AM");
}

TEST_F(HistorySaving, InsertStoresAndAnnounces) {
  // With the period at Never, retention cannot remove either row before it is checked.
  set_retention(RecordingRetentionPeriod::Never, 5);
  // Fixes the timestamp, and with it the title, to values the test can compare.
  manager->set_clock_for_testing([] { return int64_t{1741165620}; });
  auto ok = insert_history_entry(*manager, "parlen-1741165620.wav", "hello", true, std::string("Hello."),
                                 std::string("Fix it"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  // An empty text is stored and announced like any other; it is just passed over by
  // get_latest_completed_entry, as the last check shows.
  auto failed = insert_history_entry(*manager, "parlen-2.wav", "", false, std::nullopt, std::nullopt);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->id, ok->id + 1);
  // What insert returns must equal what is read back, including the id the database chose.
  EXPECT_EQ(**manager->get_entry_by_id(ok->id), *ok);
  EXPECT_EQ(**manager->get_entry_by_id(failed->id), *failed);
  EXPECT_EQ(ok->timestamp, 1741165620);
  EXPECT_FALSE(ok->saved);
  EXPECT_EQ(ok->title, format_history_title(1741165620));
  EXPECT_FALSE(failed->post_processed_text.has_value());
  const auto events = history_events();
  ASSERT_EQ(events.size(), 2u);
  // Parsing the dumped text gives a plain JSON value, so key order does not matter in the
  // comparison.
  EXPECT_EQ(events[0], nlohmann::json::parse(to_json(HistoryUpdatePayload::added(*ok)).dump()));
  EXPECT_EQ((*manager->get_latest_completed_entry())->id, ok->id);
}

// A desktop whose windows cannot be reached: every event delivery fails.
class UnreachableAppHandle : public InMemoryAppHandle {
 public:
  using InMemoryAppHandle::InMemoryAppHandle;

 protected:
  Status deliver(std::string_view, std::string_view event, const EventPayload&) override {
    // Puts the event name in the error, so the log line checked below shows which event failed.
    return make_error("no window accepted " + std::string(event));
  }
};

TEST_F(HistorySaving, UndeliverableEventsNeverFailAChange) {
  set_retention(RecordingRetentionPeriod::Never, 5);
  // Uses the fixture's data folder, so this second manager works on the same database as the
  // first.
  UnreachableAppHandle unreachable(InMemoryAppHandle::Options{data_dir});
  auto offline = HistoryManager::create(unreachable);
  ASSERT_TRUE(offline.ok());
  LogCapture log;
  // Insert, toggle, update and delete must all report success. As the results hide the failed
  // delivery, the log is the one place it can be checked.
  auto entry = insert_history_entry(**offline, "parlen-1.wav", "x", false, std::nullopt, std::nullopt);
  ASSERT_TRUE(entry.ok());
  EXPECT_TRUE((*offline)->get_entry_by_id(entry->id)->has_value());
  EXPECT_TRUE((*offline)->toggle_saved_status(entry->id).ok());
  EXPECT_TRUE((*offline)->update_transcription(entry->id, "y", std::nullopt, std::nullopt).ok());
  EXPECT_TRUE((*offline)->delete_entry(entry->id).ok());
  EXPECT_TRUE(
      log.has({"ERROR", "Failed to emit history-updated event: no window accepted history-update-payload"}));
}

TEST_F(HistorySaving, RetentionInsideInsertMayRemoveTheNewRow) {
  // A limit of 0 keeps no unsaved row, so the entry just stored is removed by the retention run
  // inside its own insert. The caller still gets the entry back, and the one event is its "added";
  // the removal is not announced.
  set_retention(RecordingRetentionPeriod::PreserveLimit, 0);
  touch(manager->recordings_dir() / "parlen-9.wav");
  auto entry = insert_history_entry(*manager, "parlen-9.wav", "x", false, std::nullopt, std::nullopt);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(fs::exists(manager->recordings_dir() / "parlen-9.wav"));
  ASSERT_EQ(history_events().size(), 1u);
  EXPECT_EQ(history_events()[0]["action"], "added");
}

TEST_F(HistorySaving, RetentionFailureDoesNotFailTheInsert) {
  set_retention(RecordingRetentionPeriod::PreserveLimit, 0);
  // Lets the insert through but makes the deletion inside retention fail.
  sql("CREATE TRIGGER refuse BEFORE DELETE ON transcription_history BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END;");
  LogCapture log;
  auto entry = insert_history_entry(*manager, "parlen-9.wav", "x", false, std::nullopt, std::nullopt);
  ASSERT_TRUE(entry.ok()) << entry.error();
  EXPECT_TRUE(log.has({"ERROR", "refused"}));
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(history_events().size(), 1u);
  // Called directly, cleanup does report the failure; it is insert that logs it and goes on.
  EXPECT_FALSE(cleanup_history_entries(*manager).ok());
}

TEST_F(HistorySaving, PreserveLimitKeepsNewestUnsaved) {
  set_retention(RecordingRetentionPeriod::PreserveLimit, 5);
  // Seven unsaved rows against a limit of 5: 101 and 102 go. The three saved rows do not use up
  // the limit and stay although they are the oldest, so 7 + 3 - 2 = 8 rows remain.
  for (int64_t t = 1; t <= 7; ++t) add_recorded(100 + t);
  for (int64_t t = 1; t <= 3; ++t) add_recorded(t, true);  // saved rows, older than all
  LogCapture log;
  ASSERT_TRUE(cleanup_history_entries(*manager).ok());
  EXPECT_TRUE(log.has({"DEBUG", "Cleaned up 2 old history entries by count"}));
  EXPECT_EQ(rows(), 8);
  EXPECT_FALSE(recording_exists(101));
  EXPECT_FALSE(recording_exists(102));
  EXPECT_TRUE(recording_exists(103));
  EXPECT_TRUE(recording_exists(1));
  EXPECT_TRUE(history_events().empty());
  // Exactly at the limit: nothing more goes.
  ASSERT_TRUE(cleanup_history_entries(*manager).ok());
  EXPECT_EQ(rows(), 8);
}

TEST_F(HistorySaving, InsertAtTheLimitDropsTheOldest) {
  set_retention(RecordingRetentionPeriod::PreserveLimit, 5);
  for (int64_t t = 1; t <= 5; ++t) add_recorded(t);
  manager->set_clock_for_testing([] { return int64_t{1000}; });
  // The sixth unsaved row. Retention runs after it is stored, so the oldest, 1, goes and the count
  // is back at 5.
  ASSERT_TRUE(insert_history_entry(*manager, "parlen-1000.wav", "x", false, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(rows(), 5);
  EXPECT_FALSE(recording_exists(1));
  EXPECT_TRUE(recording_exists(2));
}

TEST_F(HistorySaving, AgeRules) {
  const int64_t now = 2'000'000'000;
  manager->set_clock_for_testing([=] { return now; });
  struct Case {
    RecordingRetentionPeriod period;
    int64_t age;
  };
  // Ages in seconds: 3 days, 14 days and 90 days of 86400, with months taken as 30 days. For three
  // days the cut-off is 1'999'740'800; a row at that second stays and one at 1'999'740'799 goes.
  const Case cases[] = {{RecordingRetentionPeriod::Days3, 259200},
                        {RecordingRetentionPeriod::Weeks2, 1209600},
                        {RecordingRetentionPeriod::Months3, 7776000}};
  for (const Case& c : cases) {
    // Rows from the previous period would upset the count below.
    sql("DELETE FROM transcription_history");
    // The limit of 0 would remove every unsaved row if it applied to the age periods too.
    set_retention(c.period, 0);
    add_recorded(now - c.age);              // exactly at the cut-off: stays
    add_recorded(now - c.age - 1);          // one second older: goes
    add_recorded(now - c.age - 100, true);  // saved: stays
    add_recorded(now + 5000);               // future: stays
    ASSERT_TRUE(cleanup_history_entries(*manager).ok());
    EXPECT_EQ(rows(), 3);
    EXPECT_TRUE(recording_exists(now - c.age));
    EXPECT_FALSE(recording_exists(now - c.age - 1));
    EXPECT_TRUE(recording_exists(now - c.age - 100));
  }
}

TEST_F(HistorySaving, NeverRemovesNothingAndDoesNotOpenTheDatabase) {
  set_retention(RecordingRetentionPeriod::Never, 0);
  for (int64_t t = 1; t <= 4; ++t) add_recorded(t);
  // With the file gone, a query would either fail or make it again. Success with the file still
  // absent shows that cleanup returned before reaching the database.
  fs::remove(db_path());
  ASSERT_TRUE(cleanup_history_entries(*manager).ok());
  EXPECT_FALSE(fs::exists(db_path()));
}

TEST_F(HistorySaving, DeletionCountsOnlyRemovedFilesAndChecksNames) {
  touch(data_dir / "outside.wav");
  const int64_t a = add_recorded(1);
  const int64_t b = add_row(2, "t", false, "parlen-missing.wav");
  const int64_t c = add_row(3, "t", false, "../outside.wav");
  // Four ways a pair can turn out: a file that is removed, a file that is missing, a name leading
  // out of the folder, and an id with no row. None of them is an error, and just the first adds to
  // the count, hence 1 while all three rows go.
  auto removed = delete_history_row_and_wav(
      *manager,
      {{a, "parlen-1.wav"}, {b, "parlen-missing.wav"}, {c, "../outside.wav"}, {99, "parlen-none.wav"}});
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(fs::exists(data_dir / "outside.wav"));
  // An empty list is a success with a count of 0.
  auto none = delete_history_row_and_wav(*manager, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
}

TEST_F(HistorySaving, UnremovableRecordingIsLoggedAndItsRowDeleted) {
  // A directory in place of the recording cannot be unlinked.
  const int64_t id = add_row(1, "t", false, "parlen-1.wav");
  // The inner folder matters: an empty directory could be removed by a plain remove call, one with
  // content cannot.
  fs::create_directories(manager->recordings_dir() / "parlen-1.wav" / "inner");
  LogCapture log;
  auto removed = delete_history_row_and_wav(*manager, {{id, "parlen-1.wav"}});
  ASSERT_TRUE(removed.ok());
  // The result counts files removed, so it is 0 even though the row was deleted.
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(log.has({"ERROR", "Failed to delete WAV file parlen-1.wav: "}));
}

TEST_F(HistorySaving, FailedDeleteStopsBeforeTheRecording) {
  const int64_t a = add_recorded(1);
  sql("CREATE TRIGGER refuse BEFORE DELETE ON transcription_history BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END;");
  auto removed = delete_history_row_and_wav(*manager, {{a, "parlen-1.wav"}});
  ASSERT_FALSE(removed.ok());
  // The error comes back at the row, before its file is touched, so entry and recording stay
  // together.
  EXPECT_TRUE(recording_exists(1));
}

// A recording written under its temporary name takes its name once the row is stored, before
// retention runs, so retention can remove it with its row.
TEST_F(HistorySaving, AStagedRecordingTakesItsNameWithItsRow) {
  const fs::path staged = manager->recordings_dir() / "parlen-7.wav.part";
  touch(staged, "RIFF whole");
  // The last argument is the path where the recording now lies; the second is the name it is to
  // take.
  auto entry = insert_history_entry(*manager, "parlen-7.wav", "x", false, std::nullopt, std::nullopt, staged);
  ASSERT_TRUE(entry.ok()) << entry.error();
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(recording_exists(7));
  EXPECT_EQ(rows(), 1);

  // Now the insert's own retention removes the row. If it ran before the rename, it would find no
  // parlen-8.wav to delete and the renamed file would be left without a row.
  set_retention(RecordingRetentionPeriod::PreserveLimit, 0);
  touch(manager->recordings_dir() / "parlen-8.wav.part");
  ASSERT_TRUE(insert_history_entry(*manager, "parlen-8.wav", "x", false, std::nullopt, std::nullopt,
                                   manager->recordings_dir() / "parlen-8.wav.part")
                  .ok());
  EXPECT_EQ(rows(), 0);
  // A default-made iterator is the end, so equality means the folder is empty: parlen-7.wav from
  // the first half went as well.
  EXPECT_EQ(fs::directory_iterator(manager->recordings_dir()), fs::directory_iterator());
}

TEST_F(HistorySaving, ARecordingThatCannotTakeItsNameTakesItsRowAway) {
  // The .part file was never made, so the rename fails after the row is stored. The row is taken
  // back and nothing is announced, so no entry names a recording that does not exist.
  auto entry = insert_history_entry(*manager, "parlen-7.wav", "x", false, std::nullopt, std::nullopt,
                                    manager->recordings_dir() / "parlen-7.wav.part");
  ASSERT_FALSE(entry.ok());
  EXPECT_NE(entry.error().find("Failed to move recording"), std::string::npos) << entry.error();
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(history_events().empty());
}

// What the next start does with what earlier runs left in the recordings folder.
TEST_F(HistorySaving, TheStartCompletesOrRemovesWhatInterruptedSavesLeft) {
  const fs::path dir = manager->recordings_dir();
  add_row(1, "t", false, "parlen-1.wav");  // killed between the row and the rename
  touch(dir / "parlen-1.wav");             // the reserved, still empty name
  touch(dir / "parlen-1.wav.part", "RIFF whole");
  touch(dir / "parlen-2.wav");  // killed before the row: reserved name and partial file
  touch(dir / "parlen-2.wav.part", "RIFF half");
  add_recorded(3);                           // an ordinary entry
  touch(dir / "parlen-4.wav", "RIFF lost");  // a recording no row names
  touch(dir / "notes.txt", "the user's");    // not a recording of ours
  touch(dir / "other.wav.part", "the user's");

  // The clearing up happens in create, so a second manager over the same folder acts as the next
  // start.
  auto next = HistoryManager::create(*app);
  ASSERT_TRUE(next.ok()) << next.error();
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.insert(entry.path().filename().string());
  // The row for parlen-1.wav decides that its partial file is complete and takes the name. Without
  // a row both files of parlen-2 go, and so does parlen-4.wav. Files not named like the program's
  // recordings are left alone, even one ending in .part.
  EXPECT_EQ(left, (std::set<std::string>{"parlen-1.wav", "parlen-3.wav", "notes.txt", "other.wav.part"}));
  // The name existed before as an empty file, so the content is what proves the rename replaced
  // it.
  std::ifstream completed(dir / "parlen-1.wav");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(completed), {}), "RIFF whole");
}

// A database made new at this start names no recording; the old recordings stay for the user.
TEST_F(HistoryTempDir, ANewDatabaseLeavesTheRecordingsThere) {
  // Made by hand, since this fixture has not started a manager; create therefore finds recordings
  // but no database.
  fs::create_directories(data_dir / "recordings");
  touch(data_dir / "recordings" / "parlen-5.wav", "RIFF kept");
  touch(data_dir / "recordings" / "parlen-6.wav.part", "RIFF half");
  auto created = HistoryManager::create(*app);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_TRUE(fs::exists(data_dir / "recordings" / "parlen-5.wav"));
  // A partial file is removed even on a new database, as no row can complete it.
  EXPECT_FALSE(fs::exists(data_dir / "recordings" / "parlen-6.wav.part"));
  // Nor does a later start take it for a recording whose row is gone.
  touch(data_dir / "recordings" / "parlen-7.wav", "RIFF of a deleted row");
  // Neither file has a row, yet 5 stays and 7 goes. The rows alone cannot tell them apart; what
  // counts is that 5 was there when the database was made.
  auto again = HistoryManager::create(*app);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(fs::exists(data_dir / "recordings" / "parlen-5.wav"));
  EXPECT_FALSE(fs::exists(data_dir / "recordings" / "parlen-7.wav"));
}

}  // namespace
}  // namespace parlen::history

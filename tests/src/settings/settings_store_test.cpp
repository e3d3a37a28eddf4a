/*
 * Runs the settings store against a real file on disk. A test plants a file or writes through the
 * store, loads the record, and then compares the returned record, the JSON in the file and the
 * captured log. The store also keeps the record in memory, so a test calls restart() when the next
 * load has to come from the file. Log capture has to start before the load, because repairs are
 * logged while it runs. Later tests race threads against each other and check when a write may be
 * skipped.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <vector>

#include "src/settings/decode.h"
#include "src/settings/defaults.h"
#include "tests/src/settings/store_test_support.h"

namespace parlen {
namespace {

using nlohmann::json;
using testing_support::count_lines;
using testing_support::SettingsStoreTest;

// Masking with 0777 drops the file type bits, so the result compares directly with a mode such as
// 0600. A failed stat is reported but does not end the test; the zeroed struct then gives 0.
mode_t file_mode(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

// Every write replaces the file by a new one (written beside it, then renamed over it).
ino_t file_inode(const std::filesystem::path& path) {
  // The new file exists beside the old one before the rename, so their inode numbers differ. That
  // reveals a rewrite even when the bytes are the same.
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_ino;
}

TEST_F(SettingsStoreTest, FreshStartWritesTheDefaults) {
  const AppSettings loaded = load_stored_settings(*app_);
  EXPECT_EQ(loaded, build_default_settings());
  // A fresh start carries the version of the defaults, unlike a stored record without the key,
  // which gets "".
  EXPECT_EQ(loaded.whats_new_last_seen_version, "0.3.1");
  ASSERT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(stored(), settings_to_json_value(loaded));
  EXPECT_EQ(file_mode(file()), 0600u);
  // Only the settings file is left in the folder: the temporary file was renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()),
            1);

  // Nothing is left to repair, so the next load does not write.
  std::filesystem::remove(file());
  // With the file gone, an equal record can only come from memory, and a file that stays absent
  // proves that this load wrote nothing.
  EXPECT_EQ(load_stored_settings(*app_), loaded);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SettingsStoreTest, WrittenRecordSurvivesARestart) {
  AppSettings settings = load_stored_settings(*app_);
  settings.selected_model = "parakeet";
  settings.audio_feedback_volume = 0.3f;
  settings.custom_words = {"Parlen"};
  write_settings(*app_, settings);
  // 0.3f has no exact binary form. Widened to double it prints these digits, which read back as
  // the same float, so the comparison after the restart can be exact.
  EXPECT_EQ(stored()["audio_feedback_volume"].dump(), "0.30000001192092896");
  restart();
  EXPECT_EQ(load_stored_settings(*app_), settings);
}

TEST_F(SettingsStoreTest, InvalidFieldsTakeTheirDefaultsAndTheRestIsKept) {
  json settings = settings_to_json_value(build_default_settings());
  // Three fields are bad in different ways: an unknown name, a fraction where a whole number is
  // needed, and a string in place of a boolean. The valid edits around them must survive.
  settings["log_level"] = "verbose";
  settings["hold_threshold_ms"] = 300.5;
  settings["selected_model"] = "whisper-small";
  settings["theme"] = "dark";
  settings["custom_words"] = json::array({"alpha", "beta"});
  settings["audio_feedback"] = "true";
  plant_settings(settings);

  ::testing::internal::CaptureStderr();
  const AppSettings loaded = load_stored_settings(*app_);
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(loaded.log_level, LogLevel::Debug);
  // 300 is the default, but cutting 300.5 short would give it too. The log line checked below
  // tells the two apart.
  EXPECT_EQ(loaded.hold_threshold_ms, 300u);
  EXPECT_FALSE(loaded.audio_feedback);
  EXPECT_EQ(loaded.selected_model, "whisper-small");
  EXPECT_EQ(loaded.theme, Theme::Dark);
  EXPECT_EQ(loaded.custom_words, (std::vector<std::string>{"alpha", "beta"}));
  // The parse error names one bad field only. The salvage that follows tests the fields one by one
  // and logs each it drops.
  EXPECT_EQ(
      count_lines(log,
                  "Failed to parse stored settings (invalid type: string \"true\", expected a boolean); "
                  "salvaging valid fields"),
      1);
  EXPECT_EQ(count_lines(log, "Dropping invalid settings field 'log_level', keeping its default"), 1);
  EXPECT_EQ(count_lines(log, "Dropping invalid settings field 'hold_threshold_ms', keeping its default"), 1);
  EXPECT_EQ(count_lines(log, "Dropping invalid settings field 'audio_feedback', keeping its default"), 1);
  // The shared prefix is counted as well, so a valid field dropped by mistake would raise the
  // total above 3.
  EXPECT_EQ(count_lines(log, "Dropping invalid settings field"), 3);
  EXPECT_EQ(stored(), settings_to_json_value(loaded));

  // Written back: a later start finds nothing to repair.
  restart();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_stored_settings(*app_), loaded);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(SettingsStoreTest, StoredValueThatIsNotAnObjectGivesTheDefaults) {
  // Plants a JSON string where the settings object belongs.
  plant_settings("x");
  ::testing::internal::CaptureStderr();
  const AppSettings loaded = load_stored_settings(*app_);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_lines(log,
                        "Failed to parse stored settings (invalid type: string \"x\", expected struct "
                        "AppSettings); salvaging valid fields"),
            1);
  EXPECT_EQ(count_lines(log, "Stored settings are not a JSON object; falling back to defaults"), 1);
  AppSettings expected = build_default_settings();
  // The value is treated as a record with no keys, so this field becomes "" and not the default
  // version.
  expected.whats_new_last_seen_version = "";
  EXPECT_EQ(loaded, expected);
  EXPECT_EQ(stored(), settings_to_json_value(expected));
}

TEST_F(SettingsStoreTest, OtherMembersOfTheFileAreKept) {
  // The empty settings object needs repair, so the load rewrites the file; the neighbouring member
  // has to come through that rewrite.
  plant_text(R"({"other":{"a":1},"settings":{}})");
  (void)load_stored_settings(*app_);
  EXPECT_EQ(read_file()["other"], json::parse(R"({"a":1})"));
}

TEST_F(SettingsStoreTest, UnreadableFileIsSetAsideNotLost) {
  // Both braces are left open, as in a file whose write was cut off.
  const std::string cut_short = R"({"settings": {"selected_model": "m")";
  plant_text(cut_short);
  ::testing::internal::CaptureStderr();
  const AppSettings loaded = load_stored_settings(*app_);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Equal to the defaults in full, last seen version included: a file that cannot be parsed counts
  // as no record, not as one without keys.
  EXPECT_EQ(loaded, build_default_settings());
  EXPECT_EQ(count_lines(log, "is unusable (it is not valid JSON); kept as"), 1);
  const auto kept = kept_copies("unreadable");
  ASSERT_EQ(kept.size(), 1u);
  // The copy has the size of the planted text, and a new valid file takes the original's place.
  EXPECT_EQ(std::filesystem::file_size(kept[0]), cut_short.size());
  EXPECT_EQ(stored(), settings_to_json_value(loaded));
}

TEST_F(SettingsStoreTest, TemporaryFilesOfKilledWritesAreSweptAtStart) {
  namespace fs = std::filesystem;
  // The stream closes at the end of its statement, before the time is set back. Writing after that
  // would make the file young again.
  const auto plant = [&](const std::string& name, std::chrono::seconds age) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "{\"settings\": {}}";
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  };
  const auto old = std::chrono::minutes(5);
  const fs::path killed = plant("settings_store.json.tmp.4194300", old);
  // At 90 seconds it is swept while the file aged 0 seconds is kept, so the age limit lies between
  // the two.
  const fs::path killed_too = plant("settings_store.json.tmp.12", std::chrono::seconds(90));
  // A write in progress in another process: too young to be a leftover.
  const fs::path writing = plant("settings_store.json.tmp.4194301", std::chrono::seconds(0));
  // Not a temporary file of the settings file.
  const fs::path other_name = plant("settings_store.json.tmp.notapid", old);
  // This name equals the tail of a real temporary name, so the sweep has to match from the start
  // of the name.
  const fs::path other_file = plant("store.json.tmp.4194302", old);
  // The name fits the pattern, but this is a directory, made just now, and it has to outlive the
  // load.
  fs::create_directories(dir_ / "settings_store.json.tmp.4194303");

  (void)load_stored_settings(*app_);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(killed_too));
  EXPECT_TRUE(fs::exists(writing));
  EXPECT_TRUE(fs::exists(other_name));
  EXPECT_TRUE(fs::exists(other_file));
  EXPECT_TRUE(fs::is_directory(dir_ / "settings_store.json.tmp.4194303"));
}

TEST_F(SettingsStoreTest, FileIsOwnerOnlyWhateverItWasBefore) {
  plant_settings(settings_to_json_value(build_default_settings()));
  std::filesystem::permissions(file(), std::filesystem::perms(0644));
  AppSettings settings = load_stored_settings(*app_);
  settings.debug_mode = true;
  // With an empty mask the system removes no permission bits, so 0600 must come from the store
  // itself. The mask belongs to the whole process and is put back right after the write.
  const mode_t old_mask = ::umask(0);
  write_settings(*app_, settings);
  ::umask(old_mask);
  EXPECT_EQ(file_mode(file()), 0600u);
}

// Options without a data folder leave the store no place for its file. The try_ calls report that
// as an error value.
TEST_F(SettingsStoreTest, NoDataFolderIsAStoreError) {
  InMemoryAppHandle no_folder(InMemoryAppHandle::Options{});
  auto loaded = try_load_stored_settings(no_folder);
  ASSERT_FALSE(loaded);
  // rfind with position 0 tests for a prefix, so the details after it are free to vary.
  EXPECT_EQ(loaded.error().rfind("Failed to initialize store", 0), 0u);
  auto written = try_write_settings(no_folder, build_default_settings());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().rfind("Failed to initialize store", 0), 0u);
}

TEST_F(SettingsStoreTest, FailedSaveStaysPendingUntilFlushed) {
  // The data folder's place is taken by a file, so the settings file cannot be created.
  const auto blocked = dir_ / "blocked";
  std::ofstream(blocked) << "x";
  // The folder path names a regular file, so creating the folder fails on every attempt until that
  // file is removed.
  InMemoryAppHandle app(InMemoryAppHandle::Options{.data_dir = blocked});
  ::testing::internal::CaptureStderr();
  // The load still returns a record even though it cannot be saved.
  AppSettings settings = load_stored_settings(app);
  settings.selected_model = "kept";
  EXPECT_FALSE(try_write_settings(app, settings));
  EXPECT_FALSE(flush_settings());
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The load, the write and the flush may each log a failure, so only a lower bound is checked.
  EXPECT_GE(count_lines(log, "Failed to save settings: cannot create folder"), 1);

  std::filesystem::remove(blocked);
  // No new write is made here: the flush creates the folder and saves the record left over from
  // the failed write.
  EXPECT_TRUE(flush_settings());
  std::ifstream in(blocked / "settings_store.json");
  EXPECT_EQ(json::parse(in)["settings"]["selected_model"], "kept");
}

TEST_F(SettingsStoreTest, ConcurrentUpdatesLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kUpdatesPerThread = 40;
  // Starts the counter at 0 so that the final value is exactly the number of updates.
  update_settings(*app_, [](AppSettings& s) { s.history_limit = 0; });

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kUpdatesPerThread; ++i) {
        // Reading, adding one and storing must happen as one step; two threads that start from the
        // same value would lose a count.
        update_settings(*app_, [](AppSettings& s) { ++s.history_limit; });
        // Readers in between: each load may write, and must never undo an update.
        const AppSettings seen = load_stored_settings(*app_);
        // After its update number i this thread has added i + 1 itself, and the others only raise
        // the value, so a smaller one means an update was undone.
        EXPECT_GE(seen.history_limit, static_cast<uint64_t>(i + 1));
        if (t % 2 == 0)
          update_settings(*app_, [t](AppSettings& s) { s.custom_words.push_back(std::to_string(t)); });
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const AppSettings settings = load_stored_settings(*app_);
  // 8 threads of 40 updates make 320. Only threads 0, 2, 4 and 6 add words, so the list holds 4
  // times 40, or 160.
  EXPECT_EQ(settings.history_limit, static_cast<uint64_t>(kThreads * kUpdatesPerThread));
  EXPECT_EQ(settings.custom_words.size(), static_cast<size_t>(kThreads / 2 * kUpdatesPerThread));
  restart();
  EXPECT_EQ(load_stored_settings(*app_), settings);
}

TEST_F(SettingsStoreTest, RepairOfALoadNeverRevertsANewerWrite) {
  // An old record that every fresh store must migrate, then writes racing the first loads.
  json old = settings_to_json_value(build_default_settings());
  // Without the version the record needs migrating, so whichever thread gets there first triggers
  // the repair.
  old.erase("settings_schema_version");
  plant_settings(old);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // One thread writes while five load. A load that saved its repaired copy of the old record
    // after that write would bring the old model back.
    threads.emplace_back([this, t] {
      if (t == 0) {
        update_settings(*app_, [](AppSettings& s) { s.selected_model = "newest"; });
      } else {
        (void)load_stored_settings(*app_);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(load_stored_settings(*app_).selected_model, "newest");
  // Memory and file are checked apart, since a late repair could overwrite just the file. Version
  // 2 shows that the migration was saved as well.
  EXPECT_EQ(stored()["selected_model"], "newest");
  EXPECT_EQ(stored()["settings_schema_version"], 2);
}

TEST_F(SettingsStoreTest, SettingsCallsInsideAChangeDoNotDeadlock) {
  // A change is meant to be a pure edit; a settings call inside one must still not hang.
  const AppSettings written = update_settings(*app_, [this](AppSettings& s) {
    // The inner load sees the record as it was before this change, with an empty model, so the
    // result is "x".
    const AppSettings inner = load_stored_settings(*app_);
    s.selected_model = inner.selected_model + "x";
  });
  EXPECT_EQ(written.selected_model, "x");
  EXPECT_EQ(load_stored_settings(*app_).selected_model, "x");
}

TEST_F(SettingsStoreTest, TwoHandlesOnOneFolderShareTheStore) {
  InMemoryAppHandle second(InMemoryAppHandle::Options{.data_dir = dir_});
  update_settings(*app_, [](AppSettings& s) { s.selected_model = "a"; });
  // If each handle kept its own copy, this update would start from a record without "a" and save
  // over it.
  update_settings(second, [](AppSettings& s) { s.selected_language = "de"; });
  const AppSettings settings = load_stored_settings(*app_);
  EXPECT_EQ(settings.selected_model, "a");
  EXPECT_EQ(settings.selected_language, "de");
}

TEST_F(SettingsStoreTest, AChangeThatChangesNothingWritesNothing) {
  update_settings(*app_, [](AppSettings& s) { s.selected_model = "a"; });
  const ino_t written = file_inode(file());
  const AppSettings same = update_settings(*app_, [](AppSettings& s) { s.selected_model = "a"; });
  EXPECT_EQ(same.selected_model, "a");
  // The value was already "a", so the file must be the very same one. The change to "b" below then
  // shows that a real write does give a new inode.
  EXPECT_EQ(file_inode(file()), written);
  update_settings(*app_, [](AppSettings& s) { s.selected_model = "b"; });
  EXPECT_NE(file_inode(file()), written);
  EXPECT_EQ(stored()["selected_model"], "b");
}

TEST_F(SettingsStoreTest, AccessorLoadsTheRecord) {
  // Whichever call runs first creates the record, and the other must return an equal one.
  EXPECT_EQ(get_settings(*app_), load_stored_settings(*app_));
}

}  // namespace
}  // namespace parlen

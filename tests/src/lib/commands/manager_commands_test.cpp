// The audio, model and history wrappers through the application's dispatch: the small
// settings getters and setters, the fixed answers of other platforms' commands, the history
// commands over a real history, and the seams of work not connected in this build.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "src/lib/commands/manager_commands.h"
#include "src/managers/history/history_manager.h"
#include "tests/src/lib/commands/command_fixture.h"

namespace parlen::testing_commands {
namespace {

using nlohmann::ordered_json;

class ManagerCommands : public CommandFixture {};

TEST_F(ManagerCommands, DeviceNamesOnTheWireCallTheDefaultDeviceDefault) {
  EXPECT_EQ(call("get_clamshell_microphone").value, "default");
  EXPECT_EQ(call("get_selected_output_device").value, "default");
  // Case decides: "Default" is stored as the name of a device, while "default" below clears the
  // stored choice, so that word stands for having no device set.
  ASSERT_TRUE(call("set_selected_output_device", R"({"deviceName": "Default"})").ok);
  EXPECT_EQ(settings().selected_output_device, "Default");
  ASSERT_TRUE(call("set_selected_output_device", R"({"deviceName": "default"})").ok);
  EXPECT_EQ(settings().selected_output_device, std::nullopt);
  ASSERT_TRUE(call("set_clamshell_microphone", R"({"deviceName": "USB mic"})").ok);
  EXPECT_EQ(call("get_clamshell_microphone").value, "USB mic");
  EXPECT_EQ(call("get_microphone_mode").value, false);
}

TEST_F(ManagerCommands, OtherPlatformsCommandsAnswerTheirFixedValues) {
  // ordered_json compares objects in key order too, so the order of these fields is part of the
  // expected answer.
  EXPECT_EQ(call("get_windows_microphone_permission_status").value,
            (ordered_json{{"supported", false},
                          {"overall_access", "unknown"},
                          {"device_access", "unknown"},
                          {"app_access", "unknown"},
                          {"desktop_app_access", "unknown"}}));
  const Answer privacy = call("open_microphone_privacy_settings");
  EXPECT_FALSE(privacy.ok);
  EXPECT_EQ(privacy.value, "Opening microphone privacy settings is only supported on Windows");
}

TEST_F(ManagerCommands, CustomSoundsAreLookedUpInTheDataFolder) {
  // Four bytes are no playable sound; the file's presence in the data folder is enough for "stop"
  // to be true.
  std::ofstream(dir_ / "custom_stop.wav") << "RIFF";
  EXPECT_EQ(call("check_custom_sounds").value, (ordered_json{{"start", false}, {"stop", true}}));
}

TEST_F(ManagerCommands, UnloadTimeoutTakesTheWireNamesOnly) {
  const Answer accepted = call("set_model_unload_timeout", R"({"timeout": "min2"})");
  EXPECT_TRUE(accepted.ok);
  EXPECT_EQ(accepted.value, nullptr);
  EXPECT_EQ(settings().model_unload_timeout, ModelUnloadTimeout::Min2);
  // "min_2" differs from the accepted "min2" by the underscore alone. It is refused, and the value
  // stored before it stays.
  EXPECT_FALSE(call("set_model_unload_timeout", R"({"timeout": "min_2"})").ok);
  EXPECT_EQ(settings().model_unload_timeout, ModelUnloadTimeout::Min2);
}

TEST_F(ManagerCommands, HistoryPagesThroughARealHistory) {
  auto history = history::HistoryManager::create(*app_);
  ASSERT_TRUE(history) << history.error();
  // Hands the history to the application, which is where the commands look for it; without this
  // step the calls below would fail as they do when no manager is present.
  app_->manage(*history);
  const Answer empty = call("get_history_entries", "{}");
  ASSERT_TRUE(empty.ok) << empty.value.dump();
  EXPECT_EQ(empty.value, (ordered_json{{"entries", ordered_json::array()}, {"has_more", false}}));
  // A negative limit is an error, not an empty page or an unlimited one.
  EXPECT_FALSE(call("get_history_entries", R"({"limit": -1})").ok);
  // The name points at a real kind of file one level up, so the refusal is about leaving the
  // recordings folder.
  EXPECT_EQ(call("get_audio_file_path", R"({"fileName": "../settings_store.json"})").value,
            "Invalid file path");
  ASSERT_TRUE(call("update_history_limit", R"({"limit": 12})").ok);
  EXPECT_EQ(settings().history_limit, 12u);
}

// The limit the Advanced section commits, through the dispatch: the newest ten of twenty
// unsaved entries stay, each with its recording; the other rows and recordings go.
TEST_F(ManagerCommands, ACommittedHistoryLimitKeepsThatManyNewestEntriesWithTheirRecordings) {
  // The limit starts at 50, above the twenty rows to come, so the cut to ten can be put down to
  // the command. The retention period has to be the one that goes by count.
  change([](AppSettings& s) {
    s.recording_retention_period = RecordingRetentionPeriod::PreserveLimit;
    s.history_limit = 50;
  });
  auto history = history::HistoryManager::create(*app_);
  ASSERT_TRUE(history) << history.error();
  app_->manage(*history);
  {
    // The block closes this connection before the command runs, so the test holds no handle on the
    // database while rows are being deleted.
    auto connection = (*history)->open_connection();
    ASSERT_TRUE(connection) << connection.error();
    for (int i = 1; i <= 20; ++i) {
      // The same number names the file and dates the row, from 1700000001 for the oldest to
      // 1700000020 for the newest, so the names show which entries were kept.
      const std::string name = "parlen-" + std::to_string(1700000000 + i) + ".wav";
      ASSERT_TRUE(connection
                      ->execute_batch("INSERT INTO transcription_history (file_name, timestamp, title, "
                                      "transcription_text) VALUES ('" +
                                      name + "', " + std::to_string(1700000000 + i) + ", 't', 'words');")
                      .ok());
      std::ofstream((*history)->recordings_dir() / name) << "RIFF";
    }
  }
  // Committing the limit also trims at once: the rows and files are checked right after this call,
  // with no new recording in between.
  ASSERT_TRUE(call("update_history_limit", R"({"limit": 10})").ok);
  const Answer rows = call("get_history_entries", "{}");
  ASSERT_TRUE(rows.ok) << rows.value.dump();
  std::set<std::string> listed;
  for (const auto& entry : rows.value["entries"]) listed.insert(entry["file_name"].get<std::string>());
  std::set<std::string> newest;
  // Twenty entries less the limit of ten leaves numbers 11 to 20, that is 1700000011 to
  // 1700000020.
  for (int i = 11; i <= 20; ++i) newest.insert("parlen-" + std::to_string(1700000000 + i) + ".wav");
  EXPECT_EQ(listed, newest);
  // Comparing whole sets catches both faults at once: a recording left without its row, and one
  // deleted although its row stayed.
  std::set<std::string> on_disk;
  for (const auto& file : std::filesystem::directory_iterator((*history)->recordings_dir()))
    on_disk.insert(file.path().filename().string());
  EXPECT_EQ(on_disk, newest);
}

TEST_F(ManagerCommands, RetranscriptionWithoutATranscriptionManagerSaysSo) {
  auto history = history::HistoryManager::create(*app_);
  ASSERT_TRUE(history);
  // The history is present, so the error can only concern transcription. Entry 1 does not exist
  // either, yet the answer names the unavailable transcription, which means that is settled before
  // a missing row is reported.
  app_->manage(*history);
  const Answer retry = call("retry_history_entry_transcription", R"({"id": 1})");
  EXPECT_FALSE(retry.ok);
  EXPECT_EQ(retry.value, commands::kRetranscriptionUnavailable);
}

TEST_F(ManagerCommands, NoManagerInTheRunIsAnErrorNotACrash) {
  // This test manages nothing, so each command has to notice the absent manager and answer with an
  // error rather than use a null one.
  for (const char* command : {"get_available_models", "rescan_local_models", "is_model_loading"}) {
    const Answer answer = call(command);
    EXPECT_FALSE(answer.ok) << command;
  }
  EXPECT_FALSE(call("toggle_history_entry_saved", R"({"id": 3})").ok);
}

}  // namespace
}  // namespace parlen::testing_commands

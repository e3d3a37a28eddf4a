// The application, diagnostics and accelerator commands through the application's dispatch.

#include <gtest/gtest.h>

#include <fstream>

#include "src/lib/commands/application_commands.h"
#include "src/lib/env_switches.h"
#include "src/managers/transcription/accelerators.h"
#include "src/settings/defaults.h"
#include "src/settings/json_form.h"
#include "src/utils/log_service.h"
#include "tests/src/lib/commands/command_fixture.h"

namespace parlen::testing_commands {
namespace {

using nlohmann::ordered_json;

class ApplicationCommands : public CommandFixture {
 protected:
  // Creates the folder first, as ofstream does not make directories. Opening truncates, so a
  // second call replaces the log, and the temporary stream closes at the end of its statement,
  // which puts the bytes on disk before a command reads them.
  void write_log(const std::string& bytes) {
    std::filesystem::create_directories(dir_ / "logs");
    std::ofstream(dir_ / "logs" / "parlen.log", std::ios::binary) << bytes;
  }
};

TEST_F(ApplicationCommands, DiagnosticLogAnswersOnlyTheTail) {
  std::string log(200000, 'a');
  // 200000 - 50000 leaves 150000 bytes, so "END" leads the answer only if the tail is exactly that
  // long. Replacing three bytes by three keeps the log's length.
  log.replace(50000, 3, "END");  // the first byte of the tail
  write_log(log);
  const Answer tail = call("read_diagnostic_log");
  ASSERT_TRUE(tail.ok);
  EXPECT_EQ(tail.value.get<std::string>().size(), commands::kDiagnosticTailBytes);
  EXPECT_TRUE(tail.value.get<std::string>().starts_with("END"));

  write_log("short log\n");
  EXPECT_EQ(call("read_diagnostic_log").value, "short log\n");
}

TEST_F(ApplicationCommands, DiagnosticLogCutInsideACharacterIsReplaced) {
  // "é" is two bytes; the cut falls between them.
  std::string log = "\xC3\xA9" + std::string(commands::kDiagnosticTailBytes - 1, 'b');
  // The log is one byte longer than the tail. The cut drops \xC3 and leaves \xA9, a continuation
  // byte with no lead, which is not valid UTF-8 and so cannot go into a JSON string; U+FFFD, the
  // bytes EF BF BD, takes its place.
  write_log(log);
  const std::string tail = call("read_diagnostic_log").value.get<std::string>();
  EXPECT_TRUE(tail.starts_with("\xEF\xBF\xBD")) << tail.substr(0, 4);
}

TEST_F(ApplicationCommands, MissingLogNamesTheFile) {
  // No log is written here, and the folder is fresh for each test. The check stops at the colon
  // because the system's reason follows it.
  const Answer answer = call("read_diagnostic_log");
  EXPECT_FALSE(answer.ok);
  const std::string error = answer.value.get<std::string>();
  EXPECT_TRUE(error.starts_with("Failed to read log file " + (dir_ / "logs" / "parlen.log").string() + ": "))
      << error;
}

TEST_F(ApplicationCommands, SettingsAsStoredAndAsDefaults) {
  change([](AppSettings& s) { s.selected_language = "de"; });
  const Answer stored = call("get_app_settings");
  ASSERT_TRUE(stored.ok);
  EXPECT_EQ(stored.value["selected_language"], "de");
  // Counts the top-level keys, so adding or removing a setting means changing this number as well.
  EXPECT_EQ(stored.value.size(), 63u);
  // ordered_json keeps the keys in the order they were written, so begin() is the first one
  // written; the plain json type would sort them by name.
  EXPECT_EQ(stored.value.begin().key(), "settings_schema_version");
  EXPECT_EQ(call("get_default_settings").value,
            ordered_json::parse(serialize_app_settings(build_default_settings())));
}

TEST_F(ApplicationCommands, LogLevelAppliesAtOnceAndIsStored) {
  // The number sent and the file filter use different scales: 4 is stored as Warn and sets the
  // filter to 2, while the name "Trace" sets it to 5. Both forms are accepted.
  ASSERT_TRUE(call("set_log_level", R"({"level": 4})").ok);
  EXPECT_EQ(log::FILE_LOG_LEVEL.load(), 2);
  EXPECT_EQ(settings().log_level, LogLevel::Warn);
  ASSERT_TRUE(call("set_log_level", R"({"level": "Trace"})").ok);
  EXPECT_EQ(log::FILE_LOG_LEVEL.load(), 5);
  EXPECT_EQ(settings().log_level, LogLevel::Trace);
  EXPECT_FALSE(call("set_log_level", R"({"level": 0})").ok);
  // The refused 0 must leave the level from the call before it, not reset it.
  EXPECT_EQ(settings().log_level, LogLevel::Trace);
}

TEST_F(ApplicationCommands, SkipOnboardingWritesOnce) {
  ASSERT_TRUE(call("skip_onboarding").ok);
  EXPECT_TRUE(settings().onboarding_completed);
  // The first call has changed the flag and written the file. The second finds onboarding already
  // completed, so an unchanged modification time shows that it did not write again.
  const auto written = std::filesystem::last_write_time(dir_ / "settings_store.json");
  ASSERT_TRUE(call("skip_onboarding").ok);
  EXPECT_EQ(std::filesystem::last_write_time(dir_ / "settings_store.json"), written);
}

TEST_F(ApplicationCommands, SkipOnboardingAFailedWriteIsTheCallsError) {
  // The settings file replaced by a folder: the store cannot write it.
  (void)settings();
  std::filesystem::remove(dir_ / "settings_store.json");
  // The child folder makes the obstacle non-empty, so neither a rename over it nor a simple remove
  // can clear the way for a new file.
  std::filesystem::create_directories(dir_ / "settings_store.json" / "blocker");
  const Answer answer = call("skip_onboarding");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.value.is_string() &&
              answer.value.get<std::string>().starts_with("Failed to save settings: "))
      << answer.value.dump();
}

TEST_F(ApplicationCommands, UpdateCheckTriggerRespectsTheSettingAndTheLock) {
  // The expectations follow the process's own environment, so the same body holds for the locked
  // and the unlocked run.
  const bool locked = updates_locked_here();
  EXPECT_EQ(call("is_update_checks_locked").value, locked);
  change([](AppSettings& s) { s.update_checks_enabled = false; });
  ASSERT_TRUE(call("trigger_update_check").ok);
  // With the setting off the call succeeds but sends no event, locked or not. The list is still
  // empty at this point, so the count further down belongs to the second trigger alone.
  EXPECT_TRUE(app_->events_named("check-for-updates").empty());
  change([](AppSettings& s) { s.update_checks_enabled = true; });
  const Answer triggered = call("trigger_update_check");
  ASSERT_TRUE(triggered.ok);
  EXPECT_EQ(triggered.value, nullptr) << "a locked check is no failure";
  const auto events = app_->events_named("check-for-updates");
  ASSERT_EQ(events.size(), locked ? 0u : 1u);
  if (!locked) {
    EXPECT_EQ(events[0].payload, nullptr);
  }
}

TEST_F(ApplicationCommands, FoldersAreAnsweredWithoutBeingCreated) {
  EXPECT_EQ(call("get_app_dir_path").value, dir_.string());
  EXPECT_EQ(call("get_log_dir_path").value, (dir_ / "logs").string());
  // Checked after both calls, since asking for the log folder's path must not make the folder.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "logs"));
}

TEST_F(ApplicationCommands, NoOnDeviceLanguageModelOnThisSystem) {
  EXPECT_EQ(call("check_apple_intelligence_available").value, false);
}

TEST_F(ApplicationCommands, AcceleratorChoicesAreStoredAsSent) {
  struct Case {
    const char* command;
    const char* body;
  };
  const Case cases[] = {
      {"change_transcribe_accelerator_setting", R"({"accelerator": "cpu"})"},
      {"change_ort_accelerator_setting", R"({"accelerator": "cuda"})"},
      {"change_transcribe_gpu_device", R"({"device": "[\"Vulkan\",\"id\",\"0\"]"})"},
      {"change_transcribe_gpu_device", R"({"device": "no such device"})"},
      {"change_transcribe_gpu_device", R"({"device": null})"},
      {"change_transcribe_gpu_device", R"({})"},
  };
  // The cases run in order on one store, so the order matters: "no such device" is accepted
  // without a lookup, then null clears it, and the body without the key leaves the choice empty.
  // That is why nullopt is expected below.
  for (const auto& c : cases) {
    EXPECT_TRUE(call(c.command, c.body).ok) << c.command << c.body;
  }
  EXPECT_EQ(settings().transcribe_accelerator, TranscribeAcceleratorSetting::Cpu);
  EXPECT_EQ(settings().ort_accelerator, OrtAcceleratorSetting::Cuda);
  EXPECT_EQ(settings().transcribe_gpu_device, std::nullopt);
  ASSERT_TRUE(call("change_transcribe_gpu_device", R"({"device": "0"})").ok);
  EXPECT_EQ(settings().transcribe_gpu_device, "0");

  // Names are matched by case, so "GPU" is refused, and a device must be a string: "0" was stored
  // above, but the number 0 is an error. Neither refusal changes what is stored.
  EXPECT_FALSE(call("change_transcribe_accelerator_setting", R"({"accelerator": "GPU"})").ok);
  EXPECT_FALSE(call("change_transcribe_gpu_device", R"({"device": 0})").ok);
  EXPECT_EQ(settings().transcribe_accelerator, TranscribeAcceleratorSetting::Cpu);
}

TEST_F(ApplicationCommands, AvailableAcceleratorsListsThisBuildsChoices) {
  const Answer answer = call("get_available_accelerators");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value["transcribe"], ordered_json::array({"auto", "cpu", "gpu"}));
  EXPECT_EQ(answer.value["ort"], ordered_json::array({"cpu"}));
  EXPECT_TRUE(answer.value["gpu_devices"].is_array());
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"transcribe", "ort", "gpu_devices"}));
}

TEST(GpuOptions, KeepOnlyGpusWithTheirMemoryInWholeMebibytes) {
  // Given 16 GiB so that it is clearly left out for its type and not for a lack of memory.
  DeviceInfo cpu{.name = "CPU", .backend = "CPU", .memory_total = 1ull << 34, .type = DeviceType::Cpu};
  DeviceInfo gpu{.name = "gpu0",
                 .description = "",
                 .backend = "Vulkan",
                 .device_id = "7",
                 .memory_total = 1500ull << 20,
                 .type = DeviceType::Gpu};
  // One byte short of 1500 MiB, which must round down to 1499. It has no device_id, so its id is
  // built from its name instead.
  DeviceInfo igpu{.name = "igpu",
                  .description = "Integrated",
                  .backend = "Vulkan",
                  .memory_total = (1500ull << 20) - 1,
                  .type = DeviceType::IntegratedGpu};
  const auto options = gpu_options_of({cpu, gpu, igpu});
  ASSERT_EQ(options.size(), 2u);
  // An id is the text of a JSON array: backend, which field identifies the device, and that
  // field's value. The shown name is the description, or the device name when the description is
  // empty, as for gpu0.
  EXPECT_EQ(options[0].id, R"(["Vulkan","id","7"])");
  EXPECT_EQ(options[0].name, "gpu0");
  EXPECT_EQ(options[0].total_vram_mb, 1500u);
  EXPECT_EQ(options[1].id, R"(["Vulkan","name","igpu"])");
  EXPECT_EQ(options[1].name, "Integrated");
  EXPECT_EQ(options[1].total_vram_mb, 1499u);
}

}  // namespace
}  // namespace parlen::testing_commands

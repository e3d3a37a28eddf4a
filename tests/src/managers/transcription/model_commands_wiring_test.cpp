// The model commands driving the real transcription manager (with a scripted engine).

#include <gtest/gtest.h>

#include "src/commands/models/model_commands.h"
#include "src/lib/invoke/dispatch_commands.h"
#include "tests/src/lib/commands/call_command.h"
#include "tests/src/managers/transcription/transcription_test_env.h"

namespace parlen::testing {
namespace {

using WiringTest = TranscriptionTestEnv;

TEST_F(WiringTest, SelectingAModelLoadsItUnderTheLoadingClaim) {
  auto& manager = create();
  // The command takes the loading claim itself, so the test must not hold one; the claim is
  // released again by the time it returns, as the check on is_loading shows.
  ASSERT_TRUE(set_active_model(*app_, *models_, manager, "tiny").ok());
  EXPECT_EQ(manager.get_current_model(), "tiny");
  EXPECT_EQ(get_transcription_model_status(manager), "tiny");
  EXPECT_FALSE(manager.is_loading());
  EXPECT_EQ(load_stored_settings(*app_).selected_model, "tiny");
}

TEST_F(WiringTest, SelectionIsRefusedWhileALoadRuns) {
  auto& manager = create();
  // The claim has to stay in a named variable: it stands for a load in progress until the test
  // ends, and the command must refuse instead of waiting.
  auto claim = manager.try_claim_loading();
  auto selected = set_active_model(*app_, *models_, manager, "tiny");
  ASSERT_FALSE(selected.ok());
  EXPECT_EQ(selected.error(), "Model load already in progress");
}

TEST_F(WiringTest, FailedLoadKeepsTheEarlierSelection) {
  auto& manager = create();
  ASSERT_TRUE(set_active_model(*app_, *models_, manager, "tiny").ok());
  write_file(models() / "other.bin", "x");
  // The registry learns of the new file through the rescan; without it the command could fail for
  // an unknown model and never reach the scripted build error.
  ASSERT_TRUE(rescan_local_models(*models_).ok());
  script_->build_error = "bad file";
  auto selected = set_active_model(*app_, *models_, manager, "other");
  ASSERT_FALSE(selected.ok());
  EXPECT_EQ(selected.error(), "Failed to load whisper model other: bad file");
  // The stored selection still names the model that loaded, so a failed switch does not leave the
  // settings pointing at a broken file.
  EXPECT_EQ(load_stored_settings(*app_).selected_model, "tiny");
  EXPECT_FALSE(manager.is_loading());
}

TEST_F(WiringTest, DeletingTheLoadedModelUnloadsIt) {
  auto& manager = create();
  ASSERT_TRUE(set_active_model(*app_, *models_, manager, "tiny").ok());
  ASSERT_TRUE(delete_model(*app_, *models_, manager, "tiny").ok());
  EXPECT_FALSE(manager.has_engine());
  EXPECT_EQ(manager.get_current_model(), std::nullopt);
}

// The footer's question through the dispatch, as the manager loads, switches and unloads.
TEST_F(WiringTest, TheDispatchAnswersWhatTheManagerHasLoaded) {
  auto& manager = create();
  // The dispatched command is handed the application and no manager, so the manager has to be
  // registered there first.
  app_->manage(manager_);
  // The fixture keeps ownership of the application; the empty deleter stops this pointer from
  // destroying it a second time.
  const std::shared_ptr<AppHandle> app(app_.get(), [](AppHandle*) {});
  const auto dispatch = build_invoke_dispatch();
  // Asks anew at each call, so each answer reflects the manager's state at that moment.
  auto status = [&] { return testing_commands::call_command(*dispatch, app, "get_model_load_status", "{}"); };
  EXPECT_EQ(status().value.dump(), R"({"is_loaded":false,"current_model":null})");
  ASSERT_TRUE(set_active_model(*app_, *models_, manager, "tiny").ok());
  EXPECT_EQ(status().value.dump(), R"({"is_loaded":true,"current_model":"tiny"})");
  write_file(models() / "other.bin", "x");
  ASSERT_TRUE(rescan_local_models(*models_).ok());
  ASSERT_TRUE(set_active_model(*app_, *models_, manager, "other").ok());
  EXPECT_EQ(status().value.dump(), R"({"is_loaded":true,"current_model":"other"})");
  manager.unload_model();
  const testing_commands::Answer unloaded = status();
  EXPECT_TRUE(unloaded.ok);
  EXPECT_EQ(unloaded.value.dump(), R"({"is_loaded":false,"current_model":null})");
}

}  // namespace
}  // namespace parlen::testing

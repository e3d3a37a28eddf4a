/*
 * Checks the model commands against a manager that scans a directory of tiny files and a fake
 * transcription service that notes its loads and unloads. Choosing a model goes through a check
 * that it is known and downloaded, a claim on the loading flag, the load itself, and the stored
 * selection; a failure on the way must leave the earlier selection and a released claim. Deleting
 * a model goes the other way: if it is the selected one it is unloaded and deselected too.
 */
#include "src/commands/models/model_commands.h"

#include <gtest/gtest.h>

#include "src/settings/settings_store.h"
#include "tests/src/managers/model/model_test_env.h"

namespace parlen {
namespace {

using testing::FakeTranscription;
using testing::ModelTestEnv;
using testing::write_text;
namespace fs = std::filesystem;

class ModelCommandsTest : public ModelTestEnv {
 protected:
  // The base sets up the models directory, so it comes first. The files have to be there before a
  // test calls create(), which finds them: ggml-small.bin is the known model "small", and
  // mine.gguf is a local one whose id is its name without the extension.
  void SetUp() override {
    ModelTestEnv::SetUp();
    write_text(models() / "ggml-small.bin", "x");
    write_text(models() / "mine.gguf", "x");
  }
  // Loads from the store on each call, so the tests see what was really saved and not an earlier
  // copy.
  AppSettings settings() { return load_stored_settings(*app_); }
  FakeTranscription transcription_;
};

TEST_F(ModelCommandsTest, SetActiveModelRefusals) {
  ModelManager& manager = create();
  update_settings(*app_, [](AppSettings& s) { s.selected_model = "small"; });
  struct Case {
    const char* id;
    const char* error;
  };
  // The two refusals differ: "nobody" is not known at all, while "medium" is known but has no file
  // in the directory.
  for (const auto& c :
       {Case{"nobody", "Model not found: nobody"}, Case{"medium", "Model not downloaded: medium"}}) {
    const auto st = set_active_model(*app_, manager, transcription_, c.id);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
  }
  EXPECT_EQ(settings().selected_model, "small");
  EXPECT_FALSE(settings().onboarding_completed);
  EXPECT_TRUE(transcription_.loads.empty());
  EXPECT_FALSE(transcription_.loading);
}

TEST_F(ModelCommandsTest, SetActiveModelLoadsUnderTheClaim) {
  ModelManager& manager = create();
  ASSERT_TRUE(set_active_model(*app_, manager, transcription_, "mine").ok());
  EXPECT_EQ(transcription_.loads, std::vector<std::string>{"mine"});
  // The load must run while the loading flag is held, so that a second request meets the refusal
  // tested below. The flag has to be clear again once the command returns.
  EXPECT_TRUE(transcription_.load_saw_claim);
  EXPECT_FALSE(transcription_.loading);
  EXPECT_EQ(settings().selected_model, "mine");
  EXPECT_TRUE(settings().onboarding_completed);
  EXPECT_FALSE(is_model_loading(transcription_));
  EXPECT_EQ(get_transcription_model_status(transcription_), "mine");
  EXPECT_EQ(get_current_model(*app_), "mine");
}

TEST_F(ModelCommandsTest, SetActiveModelWhileAnotherLoadRuns) {
  ModelManager& manager = create();
  // Setting the flag by hand stands for another load that holds the claim.
  transcription_.loading = true;
  const auto st = set_active_model(*app_, manager, transcription_, "mine");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Model load already in progress");
  EXPECT_EQ(settings().selected_model, "");
}

TEST_F(ModelCommandsTest, FailedLoadRestoresTheSelection) {
  ModelManager& manager = create();
  update_settings(*app_, [](AppSettings& s) { s.selected_model = "small"; });
  transcription_.load_error = "Complete model file not found: mine.gguf";
  const auto st = set_active_model(*app_, manager, transcription_, "mine");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Complete model file not found: mine.gguf");
  // The selection is "small" again after the failed load of "mine", so the settings never keep a
  // model that could not be loaded.
  EXPECT_EQ(settings().selected_model, "small");
  EXPECT_FALSE(settings().onboarding_completed);
  EXPECT_FALSE(transcription_.loading);
}

TEST_F(ModelCommandsTest, ImmediateUnloadOnlyChangesTheSelection) {
  ModelManager& manager = create();
  // With immediate unloading there is no point in loading ahead of use, so the command only stores
  // the choice. As no load runs to announce it, the change is sent as a "selection_changed" event.
  update_settings(*app_, [](AppSettings& s) { s.model_unload_timeout = ModelUnloadTimeout::Immediately; });
  ASSERT_TRUE(set_active_model(*app_, manager, transcription_, "small").ok());
  EXPECT_TRUE(transcription_.loads.empty());
  EXPECT_EQ(settings().selected_model, "small");
  EXPECT_TRUE(settings().onboarding_completed);
  const auto events = app_->events_named("model-state-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["event_type"], "selection_changed");
  EXPECT_EQ(events[0].payload["model_id"], "small");
  EXPECT_EQ(events[0].payload["model_name"], "Whisper Small");
  EXPECT_TRUE(events[0].payload["error"].is_null());
}

TEST_F(ModelCommandsTest, StatusQueries) {
  create();
  // With no model loaded this query answers true, even though no load was started here. It turns
  // false after a successful load, as the test of set_active_model shows.
  EXPECT_TRUE(is_model_loading(transcription_));
  EXPECT_FALSE(get_transcription_model_status(transcription_).has_value());
  EXPECT_EQ(get_current_model(*app_), "");
}

TEST_F(ModelCommandsTest, RescanAndCancel) {
  ModelManager& manager = create();
  // Written after create(), so the manager cannot know this file until the rescan.
  write_text(models() / "later.bin", "x");
  ASSERT_TRUE(rescan_local_models(manager).ok());
  EXPECT_TRUE(get_model_info(manager, "later").has_value());
  EXPECT_EQ(app_->events_named("models-updated").size(), 1u);

  // Nothing is being downloaded, yet the cancelled event is still sent, with the bare id as its
  // payload.
  cancel_download(manager, "small");
  const auto events = app_->events_named("model-download-cancelled");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "small");
}

TEST_F(ModelCommandsTest, DeletingTheSelectedModelUnloadsAndDeselectsIt) {
  ModelManager& manager = create();
  ASSERT_TRUE(set_active_model(*app_, manager, transcription_, "mine").ok());
  ASSERT_TRUE(delete_model(*app_, manager, transcription_, "mine").ok());
  EXPECT_EQ(transcription_.unloads, 1);
  EXPECT_EQ(settings().selected_model, "");
  EXPECT_FALSE(fs::exists(models() / "mine.gguf"));
  // A local model is known only through its file, so it disappears from the list. The known model
  // "small" in the next test stays listed and just stops being downloaded.
  EXPECT_FALSE(get_model_info(manager, "mine").has_value());
}

TEST_F(ModelCommandsTest, DeletingAnotherModelLeavesTheSelection) {
  ModelManager& manager = create();
  ASSERT_TRUE(set_active_model(*app_, manager, transcription_, "mine").ok());
  ASSERT_TRUE(delete_model(*app_, manager, transcription_, "small").ok());
  EXPECT_EQ(transcription_.unloads, 0);
  EXPECT_EQ(settings().selected_model, "mine");
  EXPECT_FALSE(get_model_info(manager, "small")->is_downloaded);
}

TEST_F(ModelCommandsTest, DeletingAnUnknownSelectedModelStillClearsTheSelection) {
  ModelManager& manager = create();
  // The id is written straight into the settings, since set_active_model would refuse a model that
  // does not exist.
  update_settings(*app_, [](AppSettings& s) { s.selected_model = "ghost"; });
  const auto st = delete_model(*app_, manager, transcription_, "ghost");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Model not found: ghost");
  // The selection is cleared and the model unloaded although the delete itself fails, so a stale
  // id does not stay selected.
  EXPECT_EQ(settings().selected_model, "");
  EXPECT_EQ(transcription_.unloads, 1);
}

}  // namespace
}  // namespace parlen

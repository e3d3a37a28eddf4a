// The tray at run time with a recording tray host: requests coalesce into one apply on the main
// thread, an apply touches only what changed, and "Copy Last Transcript" copies the text the
// user would expect from the newest history row.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fake/tray/fake_tray.h"
#include "src/tray/tray.h"
#include "tests/src/managers/history/history_fixture.h"

namespace parlen {
namespace {

using platform::tray::FakeTrayHost;
using platform::tray::FakeTrayRecord;

class TrayRuntime : public history::HistoryStore {
 protected:
  void SetUp() override {
    HistoryStore::SetUp();
    // Main-thread jobs queue up until drained, as they would behind a busy main loop.
    tray_app = std::make_unique<InMemoryAppHandle>(InMemoryAppHandle::Options{
        data_dir, {}, std::filesystem::path(PARLEN_RESOURCES_DIR).parent_path(), false, {"main"}});
    tray_app->manage(std::shared_ptr<platform::tray::TrayHost>(std::make_shared<FakeTrayHost>(record)));
    tray_app->manage(manager);
    TrayActions actions;
    actions.copy_text = [this](std::string_view text) -> Status {
      copied.emplace_back(text);
      return {};
    };
    ASSERT_TRUE(create_tray_icon(*tray_app, std::move(actions)));
    refresh_tray(*tray_app);
    tray_app->drain_main_thread();
  }

  bool menu_has(const std::string& id) const {
    return std::any_of(record->menu.begin(), record->menu.end(), [&](const auto& e) { return e.id == id; });
  }

  std::shared_ptr<FakeTrayRecord> record = std::make_shared<FakeTrayRecord>();
  std::unique_ptr<InMemoryAppHandle> tray_app;
  std::vector<std::string> copied;
};

TEST_F(TrayRuntime, RequestsCoalesceAndAnApplyTouchesOnlyWhatChanged) {
  const int images = record->image_sets, menus = record->menu_sets;
  ASSERT_GE(menus, 1);
  EXPECT_FALSE(menu_has("cancel"));

  // Nothing changed: however many requests, the tray is not touched.
  for (int i = 0; i < 5; ++i) refresh_tray(*tray_app);
  EXPECT_EQ(tray_app->drain_main_thread(), 1u) << "five requests, one apply";
  EXPECT_EQ(record->image_sets, images);
  EXPECT_EQ(record->menu_sets, menus);

  // A recording: the newest of several requests wins, image and menu change once each.
  set_tray_state(*tray_app, TrayIconState::Transcribing);
  set_tray_state(*tray_app, TrayIconState::Recording);
  EXPECT_EQ(tray_app->drain_main_thread(), 1u);
  EXPECT_TRUE(record->image.path.ends_with("resources/tray_recording.png")) << record->image.path;
  EXPECT_EQ(record->image_sets, images + 1);
  EXPECT_EQ(record->menu_sets, menus + 1);
  EXPECT_TRUE(menu_has("cancel"));
  EXPECT_TRUE(record->tooltip.ends_with(" — Recording"))
      << "the tooltip says Parlen listens: " << record->tooltip;

  // Back to idle: the cached idle image comes back without a new decode failing anything.
  set_tray_state(*tray_app, TrayIconState::Idle);
  tray_app->drain_main_thread();
  EXPECT_TRUE(record->image.path.ends_with("resources/tray_idle.png")) << record->image.path;
  EXPECT_FALSE(menu_has("cancel"));
  EXPECT_EQ(record->tooltip.find("Recording"), std::string::npos) << record->tooltip;
}

struct CopyCase {
  const char* name;
  const char* text;
  const char* post_processed;  // null: never post-processed
  const char* expected;        // null: nothing copied
};

class TrayCopy : public TrayRuntime, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(TrayCopy, CopiesTheNewestTranscriptAsTheUserReadsIt) {
  add_row(1000, "older words");
  add_row(2000, GetParam().text, false, "", GetParam().post_processed);
  platform::tray::MenuHandler on_menu = record->on_menu;
  ASSERT_TRUE(on_menu);
  on_menu("copy_last_transcript");
  tray_app->drain_main_thread();
  if (GetParam().expected) {
    EXPECT_EQ(copied, std::vector<std::string>{GetParam().expected});
  } else {
    EXPECT_TRUE(copied.empty()) << copied.front();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TrayCopy,
    ::testing::Values(CopyCase{"plain", "spoken words", nullptr, "spoken words"},
                      CopyCase{"post_processed", "spoken words", "Spoken words.", "Spoken words."},
                      // Post-processing that produced nothing: the row's text is what the user
                      // was given, an empty one, so nothing is copied over the clipboard.
                      CopyCase{"empty_post_processed", "spoken words", "", nullptr},
                      CopyCase{"blank_post_processed", "spoken words", " \n", nullptr},
                      CopyCase{"untrimmed", " spoken words\n", nullptr, " spoken words\n"}),
    [](const auto& test) { return std::string(test.param.name); });

// A failure no notification told: the idle icon warns and the tooltip names it until cleared;
// a dictation meanwhile shows its own state, and idle warns again after it.
TEST_F(TrayRuntime, AnUntoldFailureWarnsWhileIdleUntilCleared) {
  mark_tray_failure(*tray_app, "Transcription Failed");
  tray_app->drain_main_thread();
  EXPECT_TRUE(record->image.path.ends_with("resources/tray_idle_warning.png")) << record->image.path;
  EXPECT_NE(record->tooltip.find("Transcription Failed"), std::string::npos) << record->tooltip;

  set_tray_state(*tray_app, TrayIconState::Recording);
  tray_app->drain_main_thread();
  EXPECT_TRUE(record->image.path.ends_with("resources/tray_recording.png")) << record->image.path;
  set_tray_state(*tray_app, TrayIconState::Idle);
  tray_app->drain_main_thread();
  EXPECT_TRUE(record->image.path.ends_with("resources/tray_idle_warning.png")) << record->image.path;

  clear_tray_failure(*tray_app);
  tray_app->drain_main_thread();
  EXPECT_TRUE(record->image.path.ends_with("resources/tray_idle.png")) << record->image.path;
  EXPECT_EQ(record->tooltip.find("Transcription Failed"), std::string::npos) << record->tooltip;
}

}  // namespace
}  // namespace parlen

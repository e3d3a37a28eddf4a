// The tray's model entries with the real model and transcription managers (engines scripted):
// "Unload Model" drops the loaded engine, a model of the submenu becomes the active one.

#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/tray/fake_tray.h"
#include "src/tray/tray.h"
#include "tests/src/managers/history/log_capture.h"
#include "tests/src/managers/transcription/transcription_test_env.h"

namespace parlen::testing {
namespace {

using namespace std::chrono_literals;
using platform::tray::FakeTrayHost;
using platform::tray::FakeTrayRecord;
using platform::tray::MenuEntry;

// Drives the tray through a fake host: record_ is shared with it, holds the menu last shown and
// offers on_menu to stand in for a click.
class TrayModels : public TranscriptionTestEnv {
 protected:
  // The order matters. The second model file and the selection are written before create(), and
  // the managers and the host are registered before create_tray_icon, which works with what the
  // app handle holds. The manager is registered a second time under its interface type so that it
  // can be found by either one.
  void SetUp() override {
    TranscriptionTestEnv::SetUp();
    write_file(models() / "other.bin", "another model");
    for (const char* icon : {"tray_idle.png", "tray_recording.png", "tray_transcribing.png"})
      fs::copy_file(fs::path(PARLEN_RESOURCES_DIR) / icon, root_ / "res" / "resources" / icon);
    set_settings([](AppSettings& s) { s.selected_model = "tiny"; });
    create();
    app_->manage(models_);
    app_->manage(manager_);
    app_->manage(std::shared_ptr<TranscriptionPort>(manager_));
    app_->manage(std::shared_ptr<platform::tray::TrayHost>(std::make_shared<FakeTrayHost>(record_)));
    ASSERT_TRUE(create_tray_icon(*app_, {}));
    // A refresh reaches the host through the main-thread queue, so the menu in record_ is current
    // only after the drain.
    refresh_tray(*app_);
    app_->drain_main_thread();
  }

  // Clicks an entry and waits until its effects are visible: first the detached work, then what
  // that work queued for the main thread. Draining earlier would miss the refresh. A failed ASSERT
  // here leaves only this helper, not the calling test.
  void choose(std::string_view id) {
    record_->on_menu(id);
    ASSERT_TRUE(app_->wait_for_detached_work(60s));
    app_->drain_main_thread();
  }
  // Searches the submenus too. The pointer leads into the current menu and goes stale with the
  // next refresh, so tests fetch it again for each check.
  const MenuEntry* entry(std::string_view id) const {
    for (const MenuEntry& e : record_->menu) {
      if (e.id == id) return &e;
      for (const MenuEntry& child : e.children)
        if (child.id == id) return &child;
    }
    return nullptr;
  }

  std::shared_ptr<FakeTrayRecord> record_ = std::make_shared<FakeTrayRecord>();
  LogCapture log_;
};

TEST_F(TrayModels, UnloadDropsTheLoadedEngineAndSaysSoWhenNothingIsLoaded) {
  ASSERT_TRUE(manager_->load_model("tiny").ok());
  // The model was loaded directly on the manager, not through the tray, so the menu must be
  // refreshed by hand.
  refresh_tray(*app_);
  app_->drain_main_thread();
  ASSERT_NE(entry("unload_model"), nullptr);
  EXPECT_TRUE(entry("unload_model")->enabled);

  choose("unload_model");
  EXPECT_FALSE(manager_->has_engine());
  EXPECT_EQ(manager_->get_current_model(), std::nullopt);
  // Counts the scripted engines still in existence; zero shows that the engine was destroyed and
  // not just forgotten by the manager.
  EXPECT_EQ(script_->alive, 0);
  EXPECT_EQ(state_events().back(), "unloaded");
  EXPECT_TRUE(log_.has({"INFO", "parlen_app_lib", "Model unloaded via tray."}));
  // The desktop refreshes the tray on the unload's event; the entry then turns grey.
  refresh_tray(*app_);
  app_->drain_main_thread();
  EXPECT_FALSE(entry("unload_model")->enabled);

  // Counted beforehand to show that unloading with nothing loaded only warns and sends no further
  // event.
  const size_t events = app_->events_named("model-state-changed").size();
  // The entry is grey by now, but choose calls the handler directly, so the handler itself has to
  // cope with the empty state.
  choose("unload_model");
  EXPECT_TRUE(log_.has({"WARN", "parlen_app_lib", "No model is currently loaded."}));
  EXPECT_EQ(app_->events_named("model-state-changed").size(), events);
}

TEST_F(TrayModels, AModelOfTheSubmenuBecomesTheActiveOneAndIsMarked) {
  ASSERT_NE(entry("model_select:other"), nullptr);
  EXPECT_TRUE(entry("model_select:tiny")->checked);
  EXPECT_FALSE(entry("model_select:other")->checked);

  choose("model_select:other");
  EXPECT_EQ(load_stored_settings(*app_).selected_model, "other");
  EXPECT_EQ(manager_->get_current_model(), std::optional<std::string>("other"));
  EXPECT_TRUE(manager_->has_engine());
  EXPECT_TRUE(log_.has({"INFO", "parlen_app_lib", "Model switched to other via tray."}));
  // There is no refresh_tray before these checks: switching through the submenu has to update the
  // marks itself.
  EXPECT_TRUE(entry("model_select:other")->checked);
  EXPECT_FALSE(entry("model_select:tiny")->checked);
  EXPECT_TRUE(entry("unload_model")->enabled);

  // The model already selected: nothing is loaded again.
  const int builds = script_->builds;
  // Choosing the active model again must leave the number of engine builds as it was.
  choose("model_select:other");
  EXPECT_EQ(script_->builds, builds);
}

// The two rows fail at different points: the unknown id is turned down before any engine is built,
// while "other" exists and fails in the build. Either way the stored selection must still be
// "tiny", which is also the starting point the second row relies on.
TEST_F(TrayModels, AModelThatCannotBeActivatedIsLoggedAndTheSelectionStays) {
  struct Case {
    const char* id;
    const char* error;
  };
  script_->build_error = "broken file";
  for (const Case& c :
       {Case{"model_select:missing", "Failed to switch model via tray: Model not found: missing"},
        Case{"model_select:other",
             "Failed to switch model via tray: Failed to load whisper model other: broken file"}}) {
    SCOPED_TRACE(c.id);
    choose(c.id);
    EXPECT_TRUE(log_.has({"ERROR", "parlen_app_lib", c.error}));
    EXPECT_EQ(load_stored_settings(*app_).selected_model, "tiny");
    EXPECT_TRUE(entry("model_select:tiny")->checked);
  }
}

}  // namespace
}  // namespace parlen::testing

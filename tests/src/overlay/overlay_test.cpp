#include "src/overlay/overlay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fake/shell/fake_shell.h"
#include "src/app/in_memory_app_handle.h"
#include "tests/support/scratch_dir.h"

namespace parlen {
namespace {

using platform::shell::Monitor;
using platform::shell::Position;

// Two monitors side by side: a 1920x1080 one at scale 1 with a 40-pixel panel at the bottom,
// then a 2560x1440 primary at scale 2 whose work area is the whole monitor.
const std::vector<Monitor> kMonitors = {
    {0, 0, 1920, 1080, 0, 1040, 1.0, false},
    {1920, 0, 2560, 1440, 0, 1440, 2.0, true},
};

struct PlacementCase {
  std::optional<Position> pointer;
  OverlayPosition where;
  double width, height;
  Position expected;
};

TEST(OverlayPlacement, ThePanelIsCentredOnThePointersMonitorAtTheChosenEdge) {
  const PlacementCase cases[] = {
      {Position{100, 100}, OverlayPosition::Bottom, 256, 50, {832, 975}},
      {Position{100, 100}, OverlayPosition::Top, 256, 50, {832, 46}},
      {Position{3000, 10}, OverlayPosition::Bottom, 256, 50, {1472, 655}},
      {Position{3000, 10}, OverlayPosition::Top, 400, 120, {1400, 46}},
      // On the right edge of the first monitor: the next one holds the pointer.
      {Position{1920, 10}, OverlayPosition::Top, 256, 50, {1472, 46}},
      // Nowhere, or not known: the primary monitor.
      {Position{-5, -5}, OverlayPosition::Top, 256, 50, {1472, 46}},
      {std::nullopt, OverlayPosition::Bottom, 256, 50, {1472, 655}},
  };
  for (const auto& c : cases) {
    auto placed = overlay_position_on(kMonitors, c.pointer, c.where, c.width, c.height);
    ASSERT_TRUE(placed);
    EXPECT_EQ(*placed, c.expected) << (c.pointer ? c.pointer->x : -1);
  }
}

TEST(OverlayPlacement, WithoutAPrimaryTheFirstMonitorServesAndWithoutMonitorsNothing) {
  std::vector<Monitor> no_primary = kMonitors;
  no_primary[1].primary = false;
  EXPECT_EQ(overlay_position_on(no_primary, std::nullopt, OverlayPosition::Top, 256, 50),
            (Position{832, 46}));
  EXPECT_FALSE(overlay_position_on({}, std::nullopt, OverlayPosition::Top, 256, 50));
}

TEST(OverlaySize, StreamingIsTheLargePanel) {
  EXPECT_EQ(overlay_size_for("streaming"), (platform::shell::Size{400, 120}));
  EXPECT_EQ(overlay_size_for("recording"), (platform::shell::Size{256, 50}));
}

class OverlayPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    InMemoryAppHandle::Options options;
    options.data_dir = root_;
    app_ = std::make_shared<InMemoryAppHandle>(options);
    shell_ = std::make_shared<platform::shell::FakeShell>();
    shell_->set_monitors(kMonitors);
    app_->manage(std::shared_ptr<platform::shell::Shell>(shell_));
  }
  platform::shell::FakeWindow* panel() { return shell_->fake_window("recording_overlay"); }
  // Lets the delayed hide have its chance, then runs what it queued on the main thread.
  void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    app_->drain_main_thread();
  }
  // Runs main-thread jobs until the panel is hidden (or a generous limit passes).
  bool wait_hidden() {
    for (int i = 0; i < 200; ++i) {
      app_->drain_main_thread();
      if (!*panel()->is_visible()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  parlen_test::ScratchDir scratch_{"overlay"};
  const std::filesystem::path root_ = scratch_.path();
  std::shared_ptr<InMemoryAppHandle> app_;
  std::shared_ptr<platform::shell::FakeShell> shell_;
};

TEST_F(OverlayPanel, IsBuiltUnfocusableOnTopAndOutOfTheTaskbar) {
  create_recording_overlay(*app_);
  ASSERT_NE(panel(), nullptr);
  const auto& options = panel()->options();
  EXPECT_FALSE(options.focusable);
  EXPECT_FALSE(options.decorations);
  EXPECT_TRUE(options.always_on_top && options.skip_taskbar && options.transparent);
  EXPECT_EQ(options.page, "/src/overlay/index.html");
  EXPECT_EQ(options.position, (Position{1472, 655}));
}

TEST_F(OverlayPanel, AShowWithinTheHideDelayKeepsThePanel) {
  create_recording_overlay(*app_);
  show_recording_overlay(*app_, "recording");
  hide_recording_overlay(*app_);
  show_recording_overlay(*app_, "streaming");
  settle();
  EXPECT_TRUE(*panel()->is_visible());
  EXPECT_EQ(*panel()->inner_size(), (platform::shell::Size{400, 120}));
  hide_recording_overlay(*app_);
  EXPECT_TRUE(wait_hidden());
  std::vector<std::string> names;
  for (const auto& event : app_->events()) names.push_back(event.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"show-overlay", "hide-overlay", "show-overlay", "hide-overlay"}));
}

TEST_F(OverlayPanel, WithoutAPanelShowAndHideSendNothing) {
  show_recording_overlay(*app_, "recording");
  hide_recording_overlay(*app_);
  EXPECT_TRUE(app_->events().empty());
  // Nor does a hide leave a delay thread behind.
  EXPECT_TRUE(app_->wait_for_detached_work(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace parlen

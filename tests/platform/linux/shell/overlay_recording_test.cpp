// The real parlen on a private desktop, with a small generated model dropped into its models
// folder: a dictation started from the command line shows the overlay panel at the chosen edge
// and wholly on screen, shaped like its card (there is no compositor here, where the clear pixels of a
// transparent window would show black); the stop turns it into the working card, and the shape
// follows it, until the text is in. Screenshots of the panel and its surroundings in both states land in
// build/screenshots.

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "tests/platform/linux/shell/parlen_on_desktop.h"
#include "tests/platform/linux/shell/x11_client.h"

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kScreenWidth = 1280, kScreenHeight = 800;
constexpr int kPanelWidth = 256, kPanelHeight = 50;

struct Edge {
  const char* name;
  int panel_y;  // 15 points above the bottom of the work area, or 46 below the top
};

class OverlayRecording : public ParlenOnDesktop, public ::testing::WithParamInterface<Edge> {
 protected:
  OverlayRecording() : ParlenOnDesktop({.sound_server = true}) {}
  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << "Xvfb or dbus-daemon did not start";
    // Large enough that its transcription lasts long enough to be seen, small enough to stay quick.
    whisper_test::TinyWhisper tiny;
    tiny.d = 384;
    tiny.heads = 6;
    tiny.enc_layers = 4;
    tiny.dec_layers = 1;
    tiny.ffn = 1536;
    tiny.text_ctx = 12;
    tiny.f16 = true;
    tiny.multilingual = false;
    tiny.lang_detect = false;
    ASSERT_TRUE(put_model(tiny));
    // A returning user with that model chosen and the panel at the edge under test.
    write_settings(
        R"({"settings": {"onboarding_completed": true, "selected_model": "tiny-whisper", "vad_enabled": false,)"
        R"( "overlay_position": ")" +
        std::string(GetParam().name) + R"("}})");
  }

  bool overlay_viewable() {
    auto panel = x11_.find_window("Recording");
    return panel && x11_.is_viewable(*panel);
  }
  // The panel with a margin of its surroundings.
  void screenshot(const ScreenRect& panel, const std::string& state) {
    const fs::path folder = fs::path(PARLEN_BUILD_DIR) / "screenshots";
    fs::create_directories(folder);
    const fs::path shot = folder / ("overlay_" + std::string(GetParam().name) + "_" + state + ".png");
    fs::remove(shot);
    char crop[64];
    std::snprintf(crop, sizeof crop, "%dx%d+%d+%d", panel.width + 80, panel.height + 60, panel.x - 40,
                  std::max(0, panel.y - 30));
    EXPECT_EQ(session_.run({"import", "-window", "root", "-crop", crop, shot.string()}).first, 0);
    EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 0u);
  }

  X11Client x11_{session_.display()};
};

TEST_P(OverlayRecording, ShowsOnThePointersMonitorAtItsEdgeShapedLikeItsCard) {
  // A light desktop behind, so the panel's outline shows in the screenshots.
  x11_.create_backdrop({0, 0, kScreenWidth, kScreenHeight}, 0xd8dde6);
  x11_.warp_pointer(kScreenWidth - 100, 400);

  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen", {{"PARLEN_DISABLE_UPDATER", "1"}});
  ASSERT_TRUE(wait_count("Main page painted", 1)) << read_file(session_.root() / "parlen.err") << log();

  ASSERT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}).first, 0);
  ASSERT_TRUE(wait_until([&] { return overlay_viewable(); })) << log();
  const Window panel = *x11_.find_window("Recording");
  // The panel never takes the focus away from where the user types.
  EXPECT_FALSE(x11_.accepts_input(panel));

  // Centred on the monitor, at the edge asked for, all of it on the screen.
  std::optional<ScreenRect> where;
  ASSERT_TRUE(wait_until([&] {
    where = x11_.geometry(panel);
    return where && where->width == kPanelWidth && where->height == kPanelHeight;
  })) << (where ? where->width : -1)
      << "x" << (where ? where->height : -1);
  EXPECT_EQ(where->x, (kScreenWidth - kPanelWidth) / 2);
  EXPECT_EQ(where->y, GetParam().panel_y);
  EXPECT_LE(where->y + where->height, kScreenHeight);

  // No compositor here: the window takes its card's shape, narrower than the panel and
  // resting on the chosen edge, instead of showing a black box.
  std::optional<ScreenRect> card;
  ASSERT_TRUE(wait_until([&] {
    card = x11_.shape_extents(panel);
    return card && card->width > 0;
  })) << "the panel has no shape";
  EXPECT_LT(card->width, kPanelWidth);
  EXPECT_GT(card->width, kPanelWidth / 2);
  if (std::string(GetParam().name) == "bottom") {
    EXPECT_EQ(card->y + card->height, kPanelHeight);
  } else {
    EXPECT_EQ(card->y, 0);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  screenshot(*where, "recording");

  // The stop turns the card into the working one while the model transcribes; the shape
  // follows it as it widens (the window is not reshaped while the recording card only
  // animates inside its outline).
  const int recording_width = card->width;
  ASSERT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}).first, 0);
  ASSERT_TRUE(wait_count("overlay 'transcribing'", 1)) << log();
  EXPECT_TRUE(wait_until([&] {
    card = x11_.shape_extents(panel);
    return (card && card->width > recording_width) || !overlay_viewable();
  }));
  EXPECT_GT(card ? card->width : 0, recording_width) << "the shape did not follow the working card";
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  if (overlay_viewable()) screenshot(*where, "transcribing");
  EXPECT_TRUE(wait_until([&] { return !overlay_viewable(); })) << log();
}

INSTANTIATE_TEST_SUITE_P(Edges, OverlayRecording,
                         ::testing::Values(Edge{"bottom", kScreenHeight - kPanelHeight - 15},
                                           Edge{"top", 46}),
                         [](const ::testing::TestParamInfo<Edge>& edge) {
                           return std::string(edge.param.name);
                         });

}  // namespace
}  // namespace parlen::testing

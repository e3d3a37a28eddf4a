// The real parlen in a Wayland session without any X server: a headless sway, no XWayland.
// It starts and keeps running with every window on Wayland; a toggled dictation's text
// arrives in a Wayland GTK client that holds the keyboard focus, typed by the typing tool or
// pasted by its paste chord through the data-control clipboard, after which the clipboard
// holds what it held before; and while recording, the overlay is a layer surface drawn at
// the bottom of the output that never takes the focus.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>

#include "tests/platform/linux/headless_sway.h"
#include "tests/platform/linux/shell/parlen_on_desktop.h"
#include "tests/support/portal_double.h"

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;

class WaylandDesktop : public ParlenOnDesktop {
 protected:
  WaylandDesktop() : ParlenOnDesktop({.sound_server = true, .x_server = false}) {}
  void SetUp() override {
    // The only reason to skip: no compositor can run on this machine at all.
    if (!sway_.running()) GTEST_SKIP() << "no headless Wayland compositor: " << sway_.unavailable();
    ASSERT_TRUE(session_.ready()) << "dbus-daemon or the sound server did not start";
    ASSERT_TRUE(put_model());
    ASSERT_TRUE(put_speech());
  }

  void TearDown() override {
    ParlenOnDesktop::TearDown();
    if (client_ > 0) {
      kill(client_, SIGTERM);
      waitpid(client_, nullptr, 0);
    }
  }

  void write_settings(const std::string& paste_method, const std::string& overlay_position = "bottom") {
    ParlenOnDesktop::write_settings(
        R"({"settings":{"selected_model":"tiny-whisper","vad_enabled":false,"audio_feedback":false,)"
        R"("always_on_microphone":false,"lazy_stream_close":false,"onboarding_completed":true,)"
        R"("show_whats_new_on_update":false,"overlay_position":")" +
        overlay_position + R"(","paste_method":")" + paste_method + R"(","paste_delay_after_ms":1500}})");
  }

  std::map<std::string, std::string> wayland_env(std::map<std::string, std::string> extra = {}) const {
    for (const auto& [key, value] : sway_.client_environment()) extra[key] = value;
    return extra;
  }

  void start_parlen() {
    parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen",
                             wayland_env({{"OMP_WAIT_POLICY", "PASSIVE"},
                                          {"PARLEN_DISABLE_UPDATER", "1"},
                                          {"PARLEN_PAGE_BRIDGE_CHECK", "1"}}));
    ASSERT_TRUE(wait_count("page bridge reply is_portable=false", 1))
        << log() << read_file(session_.root() / "parlen.err");
  }

  // The client the user dictates into, focused, with something of its own on the clipboard.
  void start_client() {
    client_ = session_.spawn({ENTRY_CLIENT, client_text().string(), client_focus().string()}, "client",
                             wayland_env());
    ASSERT_TRUE(wait_until([&] { return read_file(client_focus()) == "focused"; }, std::chrono::seconds(30)))
        << read_file(session_.root() / "client.err");
    ASSERT_EQ(session_.run({"wl-copy", copied_}, wayland_env()).first, 0);
    ASSERT_EQ(clipboard(), copied_);
  }

  std::string clipboard() const { return session_.run({"wl-paste", "--no-newline"}, wayland_env()).second; }

  // One dictation toggled from a second start; the text the model gave.
  std::string dictate(int number) {
    EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}, wayland_env()).first, 0);
    EXPECT_TRUE(wait_count("Microphone is receiving samples; recording is ready", number)) << log();
    recording_seen();
    EXPECT_EQ(play_speech(), 0);
    EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}, wayland_env()).first, 0);
    EXPECT_TRUE(wait_count("Saved history entry with id " + std::to_string(number), 1)) << log();
    return saved_text(number);
  }

  // While recording: the overlay is drawn centred near the bottom (or top) of the output, yet
  // sway has no window for it (a layer surface is none), and the client keeps the keyboard.
  void recording_seen(bool at_top = false) {
    const fs::path shot = session_.root() / "recording.png";
    bool drawn = wait_until(
        [&] {
          if (session_.run({"grim", shot.string()}, wayland_env()).first != 0) return false;
          return overlay_drawn(shot, at_top);
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(drawn) << "nothing was drawn where the overlay belongs";
    const std::string tree = sway_.swaymsg({"-t", "get_tree"}).second;
    EXPECT_EQ(tree.find("\"Recording\""), std::string::npos) << tree;
    if (client_ > 0) {
      EXPECT_EQ(read_file(client_focus()), "focused");
    }
  }

  // The overlay (256 by 50) sits centred, 15 points above the bottom of the 1280x800 output
  // (or 46 below its top): something there differs from the empty output's colour at the
  // opposite corner.
  static bool overlay_drawn(const fs::path& shot, bool at_top) {
    GdkPixbuf* image = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
    if (!image) return false;
    const int stride = gdk_pixbuf_get_rowstride(image);
    const int channels = gdk_pixbuf_get_n_channels(image);
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    auto at = [&](int x, int y) { return pixels + y * stride + x * channels; };
    const guchar* background = at(1279, at_top ? 799 : 0);
    const int top = at_top ? 46 : 800 - 15 - 50;
    int differing = 0;
    for (int y = top; y < top + 50; y += 2)
      for (int x = 640 - 128; x < 640 + 128; x += 2)
        if (std::memcmp(at(x, y), background, 3) != 0) ++differing;
    g_object_unref(image);
    return differing > 100;
  }

  fs::path client_text() const { return session_.root() / "client-text"; }
  fs::path client_focus() const { return session_.root() / "client-focus"; }

  HeadlessSway sway_;
  const std::string copied_ = "copied before the dictation";
  pid_t client_ = -1;
};

TEST_F(WaylandDesktop, StartsOnWaylandWithoutAnyXServerAndKeepsRunning) {
  write_settings("ctrl_v");
  start_parlen();
  EXPECT_EQ(count("Desktop session: Wayland (WAYLAND_DISPLAY=" + sway_.socket() +
                  ", XDG_SESSION_TYPE=wayland, DISPLAY unset); windows: Wayland; compositor offers: layer "
                  "shell, virtual keyboard, data control"),
            1u)
      << log();
  ASSERT_TRUE(wait_count("Input simulator initialized successfully", 1)) << log();
  EXPECT_EQ(count("Typing goes through wtype in this Wayland session"), 1u) << log();
  EXPECT_EQ(count("Paste chords go through the compositor's virtual keyboard in this Wayland session"), 1u)
      << log();
  EXPECT_EQ(count("Secure input is not applicable in this Wayland session"), 1u) << log();
  // Still there once everything has started (a crash would have ended it).
  EXPECT_EQ(waitpid(parlen_, nullptr, WNOHANG), 0) << read_file(session_.root() / "parlen.err");
}

TEST_F(WaylandDesktop, TheOverlayAtTheTopIsALayerSurfaceAnchoredThere) {
  write_settings("none", "top");
  start_parlen();
  EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}, wayland_env()).first, 0);
  ASSERT_TRUE(wait_count("Microphone is receiving samples; recording is ready", 1)) << log();
  recording_seen(true);
  EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}, wayland_env()).first, 0);
  EXPECT_EQ(waitpid(parlen_, nullptr, WNOHANG), 0) << read_file(session_.root() / "parlen.err");
}

// The whole Wayland path: the desktop portal's press starts the dictation, its release ends it,
// and the text arrives in the focused Wayland client.
TEST_F(WaylandDesktop, APushToTalkDictationFromThePortalArrivesInTheWaylandClient) {
  testing_support::PortalDouble portal(session_.bus_address());
  ASSERT_TRUE(portal.ok()) << "the double could not own the portal's name";
  write_settings("ctrl_v");
  start_parlen();
  ASSERT_TRUE(wait_until([&] { return portal.bound().size() == 3; })) << log();
  ASSERT_TRUE(wait_count("Input simulator initialized successfully", 1)) << log();
  start_client();

  ASSERT_TRUE(portal.activate("transcribe"));
  ASSERT_TRUE(wait_count("Microphone is receiving samples; recording is ready", 1)) << log();
  EXPECT_EQ(play_speech(), 0);
  ASSERT_TRUE(portal.deactivate("transcribe"));
  ASSERT_TRUE(wait_count("Saved history entry with id 1", 1)) << log();
  const std::string text = saved_text(1);
  ASSERT_FALSE(text.empty()) << "the model gave no text, so nothing would be delivered";
  EXPECT_TRUE(wait_until([&] { return read_file(client_text()) == text; }, std::chrono::seconds(30)))
      << "client has '" << read_file(client_text()) << "', expected '" << text << "'\n"
      << log();
  EXPECT_TRUE(wait_until([&] { return clipboard() == copied_; }, std::chrono::seconds(10))) << clipboard();
}

struct Delivery {
  const char* paste_method;
};

class WaylandDelivery : public WaylandDesktop, public ::testing::WithParamInterface<Delivery> {};

TEST_P(WaylandDelivery, DictatedTextArrivesInTheFocusedClientAndTheClipboardIsItsOwnAfterwards) {
  write_settings(GetParam().paste_method);
  start_parlen();
  ASSERT_TRUE(wait_count("Input simulator initialized successfully", 1)) << log();
  start_client();

  const std::string text = dictate(1);
  ASSERT_FALSE(text.empty()) << "the model gave no text, so nothing would be delivered";
  ASSERT_TRUE(wait_count("Text sent in ", 1)) << log();
  EXPECT_TRUE(wait_until([&] { return read_file(client_text()) == text; }, std::chrono::seconds(30)))
      << "client has '" << read_file(client_text()) << "', expected '" << text << "'\n"
      << log();
  EXPECT_TRUE(wait_until([&] { return clipboard() == copied_; }, std::chrono::seconds(10))) << clipboard();
  EXPECT_EQ(count("Failed to paste transcription"), 0u) << log();
  EXPECT_EQ(waitpid(parlen_, nullptr, WNOHANG), 0);
}

INSTANTIATE_TEST_SUITE_P(Methods, WaylandDelivery, ::testing::Values(Delivery{"direct"}, Delivery{"ctrl_v"}),
                         [](const ::testing::TestParamInfo<Delivery>& method) {
                           return std::string(method.param.paste_method);
                         });

}  // namespace
}  // namespace parlen::testing

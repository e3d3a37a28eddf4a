// The real parlen in a Wayland session without any X server: a headless sway, no XWayland.
// It starts and keeps running with every window on Wayland, named parlen; a toggled
// dictation's text arrives in a Wayland GTK client that holds the keyboard focus, typed by the
// typing tool or pasted by its paste chord, after which the clipboard holds what it held
// before; without wl-clipboard and with its own window on another workspace it still pastes
// into a terminal through the compositor's data control, never the earlier clipboard. While
// recording and while transcribing the overlay is a layer surface that draws its card at the
// bottom or top of the output and never takes the focus; and a second start brings the main
// window to the user through xdg-activation.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>

#include "tests/platform/linux/headless_sway.h"
#include "tests/platform/linux/shell/fake_model_server.h"
#include "tests/platform/linux/shell/fake_tray_watcher.h"
#include "tests/platform/linux/shell/parlen_on_desktop.h"
#include "tests/platform/linux/wayland/overlay_card.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/support/portal_double.h"

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class WaylandDesktop : public ParlenOnDesktop {
 protected:
  explicit WaylandDesktop(const std::vector<std::string>& sway_config = {})
      : ParlenOnDesktop({.sound_server = true, .x_server = false}), sway_(sway_config) {}
  void SetUp() override {
    // The only reason to skip: no compositor can run on this machine at all.
    if (!sway_.running()) GTEST_SKIP() << "no headless Wayland compositor: " << sway_.unavailable();
    ASSERT_TRUE(session_.ready()) << "dbus-daemon or the sound server did not start";
    ASSERT_TRUE(put_model());
    ASSERT_TRUE(put_speech());
  }

  void TearDown() override {
    ParlenOnDesktop::TearDown();
    for (pid_t pid : {client_, terminal_, server_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }

  void write_settings(const std::string& paste_method, const std::string& overlay_position = "bottom",
                      const std::string& extra = "") {
    ParlenOnDesktop::write_settings(
        R"({"settings":{"selected_model":"tiny-whisper","vad_enabled":false,"audio_feedback":false,)"
        R"("always_on_microphone":false,"lazy_stream_close":false,"onboarding_completed":true,)"
        R"("show_whats_new_on_update":false,"overlay_position":")" +
        overlay_position + R"(","paste_method":")" + paste_method + R"(","paste_delay_after_ms":1500)" +
        extra + "}}");
  }

  std::map<std::string, std::string> wayland_env(std::map<std::string, std::string> extra = {}) const {
    for (const auto& [key, value] : sway_.client_environment()) extra[key] = value;
    return extra;
  }

  // `path`: the PATH parlen gets, e.g. one without wl-clipboard.
  void start_parlen(const std::string& path = "/usr/bin:/bin") {
    parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen",
                             wayland_env({{"OMP_WAIT_POLICY", "PASSIVE"},
                                          {"PARLEN_DISABLE_UPDATER", "1"},
                                          {"PARLEN_PAGE_BRIDGE_CHECK", "1"},
                                          {"PATH", path}}));
    ASSERT_TRUE(wait_count("page bridge reply is_portable=false", 1))
        << log() << read_file(session_.root() / "parlen.err");
  }

  // A folder of no programs at all: no wl-copy or wl-paste, no typing tool.
  std::string empty_path() const {
    const fs::path folder = session_.root() / "no-programs";
    fs::create_directories(folder);
    return folder.string();
  }

  // The client the user dictates into, focused, with something of its own on the clipboard.
  void start_client() {
    client_ = session_.spawn({ENTRY_CLIENT, client_text().string(), client_focus().string()}, "client",
                             wayland_env());
    ASSERT_TRUE(wait_until([&] { return read_file(client_focus()) == "focused"; }, std::chrono::seconds(30)))
        << read_file(session_.root() / "client.err");
    copy_earlier();
  }
  void copy_earlier() {
    ASSERT_EQ(session_.run({"wl-copy", copied_}, wayland_env()).first, 0);
    ASSERT_EQ(clipboard(), copied_);
  }

  std::string clipboard() const { return session_.run({"wl-paste", "--no-newline"}, wayland_env()).second; }

  // sway's node of the first window with this app_id, or null.
  json window_node(const std::string& app_id) const {
    const json tree = json::parse(sway_.swaymsg({"-t", "get_tree"}).second, nullptr, false);
    std::function<json(const json&)> find = [&](const json& node) -> json {
      if (node.value("app_id", json()) == app_id) return node;
      for (const char* children : {"nodes", "floating_nodes"})
        for (const json& child : node.value(children, json::array()))
          if (json found = find(child); !found.is_null()) return found;
      return json();
    };
    return tree.is_discarded() ? json() : find(tree);
  }
  bool window_is(const std::string& app_id, const char* flag) const {
    const json node = window_node(app_id);
    return !node.is_null() && node.value(flag, false);
  }

  // The main window on workspace 2, out of the user's sight: the workspace in front shows only
  // what the user works in (and the overlay).
  void move_main_window_away() {
    ASSERT_TRUE(wait_until([&] { return !window_node("parlen").is_null(); })) << sway_.log();
    ASSERT_EQ(sway_.swaymsg({"[app_id=\"parlen\"]", "move", "to", "workspace", "2"}).first, 0);
    ASSERT_TRUE(wait_until([&] { return !window_is("parlen", "visible"); }));
  }

  // One dictation toggled from a second start; the text the model gave, as it is delivered
  // (`typed`: by a typing tool).
  std::string dictate(int number, bool typed = false) {
    EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}, wayland_env()).first, 0);
    EXPECT_TRUE(wait_count("Microphone is receiving samples; recording is ready", number)) << log();
    recording_seen();
    EXPECT_EQ(play_speech(), 0);
    EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}, wayland_env()).first, 0);
    EXPECT_TRUE(wait_count("Saved history entry with id " + std::to_string(number), 1)) << log();
    return delivered_text(number, typed);
  }

  // While recording: the overlay's status dot and level bars are drawn centred near the bottom
  // of the output, yet sway has no window for it (a layer surface is none), and the client
  // keeps the keyboard.
  void recording_seen() {
    EXPECT_TRUE(wait_until([&] { return capture(false).accent > 40; }, std::chrono::seconds(20)))
        << "the overlay's dot and bars were not drawn where the overlay belongs";
    EXPECT_EQ(sway_.swaymsg({"-t", "get_tree"}).second.find("\"Recording\""), std::string::npos);
    if (client_ > 0) {
      EXPECT_EQ(read_file(client_focus()), "focused");
    }
  }

  OverlayCard capture(bool at_top) {
    const fs::path shot = session_.root() / "output.png";
    if (session_.run({"grim", shot.string()}, wayland_env()).first != 0) return {};
    return overlay_card(shot, at_top);
  }

  bool alive() const { return waitpid(parlen_, nullptr, WNOHANG) == 0; }

  fs::path client_text() const { return session_.root() / "client-text"; }
  fs::path client_focus() const { return session_.root() / "client-focus"; }

  HeadlessSway sway_;
  const std::string copied_ = "copied before the dictation";
  pid_t client_ = -1;
  pid_t terminal_ = -1;
  pid_t server_ = -1;  // a fake language model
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
  // Named as its program, although it executes itself once more as it starts.
  EXPECT_EQ(read_file("/proc/" + std::to_string(parlen_) + "/comm"), "parlen\n");
  const std::string found = session_.run({"pgrep", "-x", "parlen"}).second;
  EXPECT_NE(("\n" + found).find("\n" + std::to_string(parlen_) + "\n"), std::string::npos) << found;
}

// A long text (a language model's reply of 3,000 characters) typed by the typing tool into
// Parlen's own main window, which has the focus: Parlen reads the keys it is sent while the tool
// types, so the compositor keeps its connection; Parlen lives on and answers a second start.
TEST_F(WaylandDesktop, ALongTextTypedIntoItsOwnWindowLeavesItRunning) {
  std::string reply;
  while (reply.size() < 3000) reply += "typed into its own window ";
  reply.resize(3000);
  const std::string port = start_fake_model_server(session_, reply, server_);
  ASSERT_FALSE(port.empty()) << read_file(session_.root() / "server.err");
  write_settings("direct", "bottom", fake_model_settings(port));
  start_parlen();
  ASSERT_TRUE(wait_count("Input simulator initialized successfully", 1)) << log();
  ASSERT_TRUE(wait_until([&] { return window_is("parlen", "focused"); })) << sway_.log();

  EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-post-process"}, wayland_env()).first, 0);
  ASSERT_TRUE(wait_count("Microphone is receiving samples; recording is ready", 1)) << log();
  EXPECT_EQ(play_speech(), 0);
  EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-post-process"}, wayland_env()).first, 0);
  ASSERT_TRUE(wait_count("Saved history entry with id 1", 1)) << log();
  EXPECT_EQ(query("SELECT post_processed_text FROM transcription_history WHERE id = 1"), reply);
  EXPECT_TRUE(wait_until([&] { return count("Text sent in ") + count("Failed to paste") > 0 || !alive(); },
                         std::chrono::seconds(120)))
      << log();
  EXPECT_TRUE(alive()) << read_file(session_.root() / "parlen.err");
  EXPECT_EQ(count("Failed to paste"), 0u) << log();
  EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--cancel"}, wayland_env()).first, 0);
  EXPECT_TRUE(wait_count("Coordinator received cancel", 1)) << log();
  EXPECT_TRUE(alive()) << read_file(session_.root() / "parlen.err");
  EXPECT_FALSE(window_node("parlen").is_null());
}

// Pixels of the focus ring's colour (#6366f1, #818cf8 in the dark theme) in `shot` that `before`
// lacks, within `area` (x, y, width, height); -1 when a screenshot cannot be read.
int new_ring_pixels(const fs::path& before, const fs::path& shot, const json& area) {
  GdkPixbuf* a = gdk_pixbuf_new_from_file(before.c_str(), nullptr);
  GdkPixbuf* b = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
  int count = -1;
  if (a && b && gdk_pixbuf_get_width(a) == gdk_pixbuf_get_width(b)) {
    count = 0;
    auto ring = [](const guchar* p) {
      auto near = [](int v, int want) { return v >= want - 24 && v <= want + 24; };
      return (near(p[0], 0x63) && near(p[1], 0x66) && near(p[2], 0xf1)) ||
             (near(p[0], 0x81) && near(p[1], 0x8c) && near(p[2], 0xf8));
    };
    const int x0 = area.value("x", 0), y0 = area.value("y", 0);
    const int x1 = std::min(x0 + area.value("width", 0), gdk_pixbuf_get_width(b));
    const int y1 = std::min(y0 + area.value("height", 0), gdk_pixbuf_get_height(b));
    const int n = gdk_pixbuf_get_n_channels(b), stride = gdk_pixbuf_get_rowstride(b);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const guchar* pa = gdk_pixbuf_read_pixels(a) + y * stride + x * n;
        const guchar* pb = gdk_pixbuf_read_pixels(b) + y * stride + x * n;
        if (ring(pb) && !ring(pa)) ++count;
      }
  }
  if (a) g_object_unref(a);
  if (b) g_object_unref(b);
  return count;
}

// The main window in the middle of three tiled columns (about 423 px each on the 1280 px
// output): the page lays itself out in its column, so each control the keyboard reaches shows
// its focus ring inside the column, on screen.
TEST_F(WaylandDesktop, InTheMiddleOfThreeColumnsTheFocusedControlIsOnScreen) {
  write_settings("none");
  terminal_ = session_.spawn({"foot", "-e", "sh", "-c", "sleep 600"}, "foot-left", wayland_env());
  ASSERT_TRUE(wait_until([&] { return window_is("foot", "focused"); }, std::chrono::seconds(30)));
  start_parlen();
  ASSERT_TRUE(wait_until([&] { return window_is("parlen", "focused"); })) << sway_.log();
  client_ = session_.spawn({"foot", "-e", "sh", "-c", "sleep 600"}, "foot-right", wayland_env());
  // The second terminal takes the focus when it maps.
  ASSERT_TRUE(wait_until([&] { return !window_is("parlen", "focused"); }, std::chrono::seconds(30)));
  ASSERT_EQ(sway_.swaymsg({"[app_id=\"parlen\"]", "focus"}).first, 0);
  ASSERT_TRUE(wait_until([&] { return window_is("parlen", "focused"); }));
  json rect;
  ASSERT_TRUE(wait_until([&] {
    rect = window_node("parlen").value("rect", json());
    return rect.value("width", 0) >= 400 && rect.value("width", 0) <= 430;
  })) << window_node("parlen").dump(1);
  // Once the page has settled in its column.
  ASSERT_TRUE(wait_count("Main page painted", 1)) << log();

  // The first controls the keyboard reaches, one Tab at a time: the sidebar's and the first
  // settings card's, whose controls sit at its right end. Each shows its ring on screen.
  const fs::path before = session_.root() / "before.png", after = session_.root() / "after.png";
  ASSERT_EQ(session_.run({"grim", before.string()}, wayland_env()).first, 0);
  for (int press = 1; press <= 10; ++press) {
    ASSERT_EQ(session_.run({"wtype", "-k", "Tab"}, wayland_env()).first, 0);
    int ring = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          if (session_.run({"grim", after.string()}, wayland_env()).first != 0) return false;
          ring = new_ring_pixels(before, after, rect);
          return ring >= 40;
        },
        std::chrono::seconds(5)))
        << "Tab " << press << ": " << ring << " focus-ring pixels in " << rect.dump();
  }
  EXPECT_TRUE(alive());
}

// A session with a tray host and no notification server, the main window sent to workspace 1
// by the user's sway settings while the user works on workspace 2. A failure while the window
// is closed to the tray brings the window back where the user does not look: the tray icon
// shows its warning until the user goes there and the window takes the focus.
class WaylandUnseenFailure : public WaylandDesktop {
 protected:
  WaylandUnseenFailure() : WaylandDesktop({"assign [app_id=\"parlen\"] workspace 1"}) {}
  FakeTrayWatcher tray_{session_.bus_address()};
};

TEST_F(WaylandUnseenFailure, TheTrayIconWarnsUntilTheWindowIsSeen) {
  ASSERT_TRUE(tray_.ready());
  // A model that cannot be loaded: the dictation fails.
  ASSERT_TRUE(whisper_test::write_gguf(
      whisper_test::smallest_english_whisper(), (data() / "models" / "tiny-whisper.gguf").string(),
      [](speech_test::GgufFixture& g) { g.remove_tensor("enc.pos_emb.weight"); }));
  write_settings("none");
  start_parlen();
  auto icon = [&] { return tray_.item_text("IconName").value_or(""); };
  ASSERT_TRUE(wait_until([&] { return icon() == "tray_idle"; })) << icon();
  ASSERT_TRUE(wait_until([&] { return window_is("parlen", "focused"); })) << sway_.log();
  // Closed to the tray, and the user on another workspace.
  ASSERT_EQ(sway_.swaymsg({"[app_id=\"parlen\"]", "kill"}).first, 0);
  ASSERT_TRUE(wait_until([&] { return window_node("parlen").is_null(); })) << log();
  ASSERT_EQ(sway_.swaymsg({"workspace", "2"}).first, 0);

  EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}, wayland_env()).first, 0);
  ASSERT_TRUE(wait_count("Microphone is receiving samples; recording is ready", 1)) << log();
  EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}, wayland_env()).first, 0);
  ASSERT_TRUE(wait_count("Transcription failed: ", 1)) << log();
  ASSERT_TRUE(wait_until([&] { return !window_node("parlen").is_null(); })) << "the window did not come back";
  EXPECT_TRUE(wait_until([&] { return icon() == "tray_idle_warning"; })) << icon() << "\n" << log();
  EXPECT_FALSE(window_is("parlen", "focused"));
  EXPECT_EQ(icon(), "tray_idle_warning");

  // The user goes to the window: it has the focus, and the warning goes.
  ASSERT_EQ(sway_.swaymsg({"workspace", "1"}).first, 0);
  ASSERT_TRUE(wait_until([&] { return window_is("parlen", "focused"); })) << sway_.log();
  EXPECT_TRUE(wait_until([&] { return icon() == "tray_idle"; })) << icon();
}

struct Edge {
  const char* overlay_position;
  bool at_top;
};

class WaylandOverlay : public WaylandDesktop, public ::testing::WithParamInterface<Edge> {};

// The card of each state, as on X11: while recording the compact card with its dot and bars
// (172 px wide), while transcribing the wider working card with its spinner (216 px), gone
// after; drawn over an empty workspace, with the main window elsewhere. The panel's shows and
// hides leave no GTK criticals behind.
TEST_P(WaylandOverlay, DrawsItsCardWhileRecordingAndTranscribing) {
  write_settings("none", GetParam().overlay_position);
  // Transcription long enough to be seen: the tiny model of many text positions decodes for a
  // while before it gives up.
  whisper_test::TinyWhisper slow = whisper_test::smallest_english_whisper();
  slow.text_ctx = 448;
  ASSERT_TRUE(put_model(slow));
  start_parlen();
  move_main_window_away();
  const bool top = GetParam().at_top;

  EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}, wayland_env()).first, 0);
  ASSERT_TRUE(wait_count("Microphone is receiving samples; recording is ready", 1)) << log();
  OverlayCard recording;
  EXPECT_TRUE(wait_until(
      [&] {
        recording = capture(top);
        return recording.width >= 166 && recording.width <= 174 && recording.accent > 40;
      },
      std::chrono::seconds(20)))
      << "recording card " << recording.width << " px wide, " << recording.accent << " accent pixels";
  EXPECT_EQ(play_speech(), 0);

  EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}, wayland_env()).first, 0);
  OverlayCard transcribing;
  EXPECT_TRUE(wait_until(
      [&] {
        transcribing = capture(top);
        return transcribing.width >= 210 && transcribing.width <= 218;
      },
      std::chrono::seconds(20)))
      << "transcribing card " << transcribing.width << " px wide\n"
      << log();
  ASSERT_TRUE(wait_count("Saved history entry with id 1", 1)) << log();
  EXPECT_TRUE(wait_until([&] { return capture(top).width == 0; }, std::chrono::seconds(20)))
      << "the card stays after the dictation";
  EXPECT_FALSE(window_is("parlen", "visible"));
  const std::string errors = read_file(session_.root() / "parlen.err");
  EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
  EXPECT_EQ(waitpid(parlen_, nullptr, WNOHANG), 0) << errors;
}

INSTANTIATE_TEST_SUITE_P(Edges, WaylandOverlay, ::testing::Values(Edge{"bottom", false}, Edge{"top", true}),
                         [](const ::testing::TestParamInfo<Edge>& edge) {
                           return std::string(edge.param.overlay_position);
                         });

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
  const std::string text = delivered_text(1);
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
  move_main_window_away();
  start_client();

  const std::string text = dictate(1, std::string(GetParam().paste_method) == "direct");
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

struct TerminalPaste {
  const char* name;
  bool reliable;
};

class WaylandTerminalPaste : public WaylandDesktop, public ::testing::WithParamInterface<TerminalPaste> {};

// A user without wl-clipboard, Parlen's window on another workspace, a terminal in front with
// something else copied before: the terminal receives the dictation (Ctrl+Shift+V, plainly and
// by reliable paste), never the earlier copy, which is on the clipboard again afterwards.
TEST_P(WaylandTerminalPaste, WithoutWlClipboardTheDictationReachesTheTerminalAndTheClipboardComesBack) {
  write_settings("ctrl_shift_v", "bottom",
                 std::string(R"(,"reliable_paste":)") + (GetParam().reliable ? "true" : "false"));
  start_parlen(empty_path());
  ASSERT_TRUE(wait_count("Input simulator initialized successfully", 1)) << log();
  move_main_window_away();
  const fs::path received = session_.root() / "terminal-text";
  terminal_ = session_.spawn({"foot", "-e", "sh", "-c", "cat > " + received.string()}, "foot", wayland_env());
  ASSERT_TRUE(wait_until([&] { return window_is("foot", "focused"); }, std::chrono::seconds(30)))
      << read_file(session_.root() / "foot.err");
  copy_earlier();

  const std::string text = dictate(1);
  ASSERT_FALSE(text.empty()) << "the model gave no text, so nothing would be delivered";
  ASSERT_TRUE(wait_count("Text sent in ", 1)) << log();
  // The terminal hands cat the pasted line at Enter; a virtual keyboard's very first key may be
  // lost while its keymap is taken up, so Enter is sent until the line arrives.
  auto first_line = [&] {
    const std::string all = read_file(received);
    return all.substr(0, all.find('\n'));
  };
  EXPECT_TRUE(wait_until(
      [&] {
        session_.run({"wtype", "-k", "Return"}, wayland_env());
        return !first_line().empty();
      },
      std::chrono::seconds(30)))
      << log();
  EXPECT_EQ(first_line(), text) << "the terminal got something else than the dictation";
  EXPECT_TRUE(wait_until([&] { return clipboard() == copied_; }, std::chrono::seconds(15))) << clipboard();
  EXPECT_EQ(count("Failed to paste transcription"), 0u) << log();
}

INSTANTIATE_TEST_SUITE_P(Ways, WaylandTerminalPaste,
                         ::testing::Values(TerminalPaste{"plain", false}, TerminalPaste{"reliable", true}),
                         [](const ::testing::TestParamInfo<TerminalPaste>& way) {
                           return std::string(way.param.name);
                         });

struct Activation {
  const char* name;
  std::vector<std::string> sway_config;
  const char* flag;  // what sway sets on the window
};

class WaylandActivation : public WaylandDesktop, public ::testing::WithParamInterface<Activation> {
 protected:
  WaylandActivation() : WaylandDesktop(GetParam().sway_config) {}
};

// A second start without a flag, the main window on another workspace behind a terminal:
// Parlen asks the compositor to activate its window. sway marks it urgent by default, and
// focuses it (bringing its workspace to the front) with focus_on_window_activation focus.
TEST_P(WaylandActivation, ASecondStartActivatesTheMainWindow) {
  write_settings("none");
  start_parlen();
  move_main_window_away();
  terminal_ = session_.spawn({"foot", "-e", "sh", "-c", "sleep 600"}, "foot", wayland_env());
  ASSERT_TRUE(wait_until([&] { return window_is("foot", "focused"); }, std::chrono::seconds(30)));
  ASSERT_FALSE(window_is("parlen", GetParam().flag));

  EXPECT_EQ(session_.run({PARLEN_EXECUTABLE}, wayland_env()).first, 0);
  EXPECT_TRUE(wait_until([&] { return window_is("parlen", GetParam().flag); }, std::chrono::seconds(10)))
      << window_node("parlen").dump(1);
  EXPECT_EQ(waitpid(parlen_, nullptr, WNOHANG), 0);
}

INSTANTIATE_TEST_SUITE_P(
    SwaySettings, WaylandActivation,
    ::testing::Values(Activation{"by_default", {}, "urgent"},
                      Activation{"focus_on_activation", {"focus_on_window_activation focus"}, "focused"}),
    [](const ::testing::TestParamInfo<Activation>& activation) {
      return std::string(activation.param.name);
    });

}  // namespace
}  // namespace parlen::testing

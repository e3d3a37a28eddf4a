// The real parlen on a private desktop with a notification server on its bus: a failure while
// the main window is not on screen (closed to the tray) reaches the user as a desktop
// notification in the page's words, naming its cause; while the window shows, its toast alone
// tells.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "tests/platform/linux/shell/fake_tray_watcher.h"
#include "tests/platform/linux/shell/notification_server_double.h"
#include "tests/platform/linux/shell/parlen_on_desktop.h"
#include "tests/platform/linux/shell/x11_client.h"
#include "tests/speech/kit/gguf_fixture.h"

namespace parlen::testing {
namespace {

// A text of the page's translation document for `language`.
std::string page_text(const std::string& language, const std::string& pointer) {
  std::ifstream file(std::string(PARLEN_LOCALES_DIR) + "/" + language + "/translation.json");
  return nlohmann::json::parse(file).at(nlohmann::json::json_pointer(pointer)).get<std::string>();
}

class BackgroundNotices : public ParlenOnDesktop {
 protected:
  explicit BackgroundNotices(DesktopOptions options = {}) : ParlenOnDesktop(options) {}

  bool window_viewable() {
    auto window = x11_.find_window("Parlen");
    return window && x11_.is_viewable(*window);
  }
  // Closes the main window as its close button does; with a tray host that hides it.
  void close_window() {
    x11_.request_close(*x11_.find_window("Parlen"));
    ASSERT_TRUE(wait_until([&] { return !window_viewable(); })) << log();
  }
  void toggle() { EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}).first, 0); }

  NotificationServerDouble server_{session_.bus_address()};
  FakeTrayWatcher tray_{session_.bus_address()};
  X11Client x11_{session_.display()};
};

// No sound server at all: the dictation fails as "no sound server", not as "no microphone".
TEST_F(BackgroundNotices, NoSoundServerIsToldByTheToastWhileTheWindowShowsAndByTheDesktopOnceItIsHidden) {
  ASSERT_TRUE(session_.ready()) << "Xvfb or dbus-daemon did not start";
  ASSERT_TRUE(server_.ready() && tray_.ready());
  ASSERT_TRUE(put_model());
  write_settings(R"({"settings": {"onboarding_completed": true, "selected_model": "tiny-whisper",)"
                 R"( "audio_feedback": false, "show_whats_new_on_update": false, "app_language": "en"}})");
  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen", {{"PARLEN_DISABLE_UPDATER", "1"}});
  ASSERT_TRUE(wait_count("Main page painted", 1)) << read_file(session_.root() / "parlen.err") << log();
  ASSERT_TRUE(wait_until([&] { return window_viewable(); }));

  // The window shows: its toast tells, the desktop is not bothered.
  toggle();
  ASSERT_TRUE(wait_count("Failed to start recording: Failed to open recorder: No sound server is running", 1))
      << log();
  // The failure is judged on the main thread a moment after it is logged; the window is closed
  // only once that judgement is made, while it still showed.
  ASSERT_TRUE(wait_count("Window on screen: its toast tells of the failure", 1)) << log();

  // Closed to the tray: the next failure reaches the desktop.
  close_window();
  toggle();
  ASSERT_TRUE(wait_until([&] { return !server_.received().empty(); })) << log();
  const auto shown = server_.received();
  ASSERT_EQ(shown.size(), 1u) << "the failure while the window showed reached the desktop too";
  EXPECT_EQ(shown[0].app_name, "Parlen");
  EXPECT_EQ(shown[0].summary, page_text("en", "/errors/noSoundServerTitle"));
  EXPECT_EQ(shown[0].body, page_text("en", "/errors/noSoundServer"));
  EXPECT_NE(shown[0].body.find("No sound server"), std::string::npos) << shown[0].body;
}

// A session with no notification server (a plain window manager's, as sway's or openbox's by
// default): a failure while the window is closed to the tray brings the window back, where the
// toast kept while it was hidden tells.
class NoNotificationServer : public ParlenOnDesktop {
 protected:
  bool window_viewable() {
    auto window = x11_.find_window("Parlen");
    return window && x11_.is_viewable(*window);
  }
  FakeTrayWatcher tray_{session_.bus_address()};
  X11Client x11_{session_.display()};
};

TEST_F(NoNotificationServer, AFailureWithTheWindowHiddenBringsTheWindowBack) {
  ASSERT_TRUE(session_.ready()) << "Xvfb or dbus-daemon did not start";
  ASSERT_TRUE(tray_.ready());
  ASSERT_TRUE(put_model());
  write_settings(R"({"settings": {"onboarding_completed": true, "selected_model": "tiny-whisper",)"
                 R"( "audio_feedback": false, "show_whats_new_on_update": false, "app_language": "en"}})");
  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen", {{"PARLEN_DISABLE_UPDATER", "1"}});
  ASSERT_TRUE(wait_count("Main page painted", 1)) << read_file(session_.root() / "parlen.err") << log();
  ASSERT_TRUE(wait_until([&] { return window_viewable(); }));
  x11_.request_close(*x11_.find_window("Parlen"));
  ASSERT_TRUE(wait_until([&] { return !window_viewable(); })) << log();

  EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}).first, 0);
  ASSERT_TRUE(wait_count("Failed to start recording: Failed to open recorder: No sound server is running", 1))
      << log();
  EXPECT_TRUE(wait_until([&] { return window_viewable(); })) << "the failure reached nobody\n" << log();
}

class PasteFailureNotices : public BackgroundNotices {
 protected:
  PasteFailureNotices() : BackgroundNotices({.sound_server = true}) {}
};

// Typing through a tool that is not there, while the window is hidden: the notification, in the
// interface language, names the missing tool, which the toast leaves out.
TEST_F(PasteFailureNotices, AMissingTypingToolIsNamedInTheNotification) {
  ASSERT_TRUE(session_.ready()) << "Xvfb, dbus-daemon or the sound server did not start";
  ASSERT_TRUE(server_.ready() && tray_.ready());
  ASSERT_TRUE(put_model());
  ASSERT_TRUE(put_speech());
  write_settings(R"({"settings":{"selected_model":"tiny-whisper","vad_enabled":false,"audio_feedback":false,)"
                 R"("always_on_microphone":false,"lazy_stream_close":false,"onboarding_completed":true,)"
                 R"("show_whats_new_on_update":false,"paste_method":"direct","typing_tool":"wtype",)"
                 R"("app_language":"de","start_hidden":true}})",
                 true);
  // A PATH without the tool (and without anything else: parlen needs nothing from it here).
  const std::filesystem::path empty_bin = session_.root() / "empty-bin";
  std::filesystem::create_directories(empty_bin);
  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen",
                           {{"PARLEN_DISABLE_UPDATER", "1"}, {"PATH", empty_bin.string()}});
  ASSERT_TRUE(wait_count("Starting hidden with tray available", 1))
      << read_file(session_.root() / "parlen.err") << log();
  // A hidden page is never painted; it has run once it has set up the input simulator.
  ASSERT_TRUE(wait_count("Input simulator initialized", 1)) << log();
  EXPECT_FALSE(window_viewable());

  toggle();
  ASSERT_TRUE(wait_count("Microphone is receiving samples; recording is ready", 1)) << log();
  EXPECT_EQ(play_speech(), 0);
  toggle();
  ASSERT_TRUE(wait_count("Failed to paste transcription: ", 1)) << log();
  ASSERT_TRUE(wait_until([&] { return !server_.received().empty(); })) << log();
  const auto shown = server_.received();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, page_text("de", "/errors/pasteFailedTitle"));
  EXPECT_TRUE(shown[0].body.starts_with(page_text("de", "/errors/pasteFailed"))) << shown[0].body;
  // The server reads markup, so the quotes around the tool's name arrive escaped.
  EXPECT_NE(shown[0].body.find("Typing tool &apos;wtype&apos; was not found on the PATH"), std::string::npos)
      << shown[0].body;
}

// A model whose name holds markup fails to load while the window is hidden: the server, which
// reads markup, gets the name escaped in the summary as in the body, so it shows as text.
TEST_F(PasteFailureNotices, AModelNameWithMarkupReachesTheSummaryAsText) {
  ASSERT_TRUE(session_.ready()) << "Xvfb, dbus-daemon or the sound server did not start";
  ASSERT_TRUE(server_.ready() && tray_.ready());
  ASSERT_TRUE(put_speech());
  const std::string name = "<a href=\"https://example.com\">x</a><img src=\"file:///etc/passwd\">";
  std::filesystem::create_directories(data() / "models");
  ASSERT_TRUE(whisper_test::write_gguf(whisper_test::smallest_english_whisper(),
                                       (data() / "models" / "tiny-whisper.gguf").string(),
                                       [&](speech_test::GgufFixture& g) {
                                         g.set_str("general.name", name);
                                         g.remove_tensor("enc.pos_emb.weight");
                                       }));
  write_settings(R"({"settings":{"selected_model":"tiny-whisper","vad_enabled":false,"audio_feedback":false,)"
                 R"("always_on_microphone":false,"lazy_stream_close":false,"onboarding_completed":true,)"
                 R"("show_whats_new_on_update":false,"app_language":"en","start_hidden":true}})",
                 true);
  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen", {{"PARLEN_DISABLE_UPDATER", "1"}});
  ASSERT_TRUE(wait_count("Starting hidden with tray available", 1))
      << read_file(session_.root() / "parlen.err") << log();
  ASSERT_TRUE(wait_count("Input simulator initialized", 1)) << log();

  toggle();
  ASSERT_TRUE(wait_until([&] {
    for (const auto& shown : server_.received())
      if (shown.summary.find("Failed to load model") != std::string::npos) return true;
    return false;
  })) << log();
  std::string summary;
  for (const auto& shown : server_.received())
    if (shown.summary.find("Failed to load model") != std::string::npos) summary = shown.summary;
  EXPECT_EQ(summary,
            "Failed to load model: &lt;a href=&quot;https://example.com&quot;&gt;x&lt;/a&gt;&lt;img "
            "src=&quot;file:///etc/passwd&quot;&gt;");
}

// A model that cannot be loaded, while the window is hidden: the load fails at the start and the
// transcription fails for it at the end, one failure the desktop is told of once.
TEST_F(PasteFailureNotices, AModelThatCannotLoadIsOneNotification) {
  ASSERT_TRUE(session_.ready()) << "Xvfb, dbus-daemon or the sound server did not start";
  ASSERT_TRUE(server_.ready() && tray_.ready());
  ASSERT_TRUE(put_speech());
  std::filesystem::create_directories(data() / "models");
  ASSERT_TRUE(whisper_test::write_gguf(
      whisper_test::smallest_english_whisper(), (data() / "models" / "tiny-whisper.gguf").string(),
      [&](speech_test::GgufFixture& g) { g.remove_tensor("enc.pos_emb.weight"); }));
  write_settings(R"({"settings":{"selected_model":"tiny-whisper","vad_enabled":false,"audio_feedback":false,)"
                 R"("always_on_microphone":false,"lazy_stream_close":false,"onboarding_completed":true,)"
                 R"("show_whats_new_on_update":false,"app_language":"en","start_hidden":true}})",
                 true);
  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen", {{"PARLEN_DISABLE_UPDATER", "1"}});
  ASSERT_TRUE(wait_count("Starting hidden with tray available", 1))
      << read_file(session_.root() / "parlen.err") << log();
  ASSERT_TRUE(wait_count("Input simulator initialized", 1)) << log();

  toggle();
  ASSERT_TRUE(wait_count("Microphone is receiving samples; recording is ready", 1)) << log();
  EXPECT_EQ(play_speech(), 0);
  toggle();
  ASSERT_TRUE(wait_count("Transcription failed: ", 1)) << log();
  // Both failures judged: each is told, or left to the other's notification.
  ASSERT_TRUE(wait_until([&] {
    return count("No window on screen: told the desktop") +
               count("The model's load failure told of this transcription failure") >=
           2;
  })) << log();
  const auto shown = server_.received();
  ASSERT_EQ(shown.size(), 1u) << shown.back().summary;
  EXPECT_TRUE(shown[0].summary.starts_with("Failed to load model")) << shown[0].summary;
}

}  // namespace
}  // namespace parlen::testing

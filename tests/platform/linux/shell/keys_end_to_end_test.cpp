// A dictation as a new user makes it on a desktop with a window manager: the default shortcut
// held down (push-to-talk), speech played into the microphone, the shortcut let go, and the text
// arrives in the focused window: an editor by Ctrl+V, a terminal by its own paste chord. Openbox's own
// bindings stay in place, as they would for a user (its Alt+Space opens the window menu).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "tests/platform/linux/shell/parlen_on_desktop.h"
#include "tests/platform/linux/shell/x11_client.h"
#include "tests/support/x11_focus_client.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/keysym.h>

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;

class KeysEndToEnd : public ParlenOnDesktop {
 protected:
  KeysEndToEnd() : ParlenOnDesktop({.sound_server = true}) {}
  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << "Xvfb or dbus-daemon did not start";
    ASSERT_TRUE(put_model());
    ASSERT_TRUE(put_speech());
    window_manager_ = session_.spawn({"openbox", "--sm-disable"}, "openbox");
    session_.enter();
  }
  void TearDown() override {
    ParlenOnDesktop::TearDown();
    for (pid_t pid : {terminal_, window_manager_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }

  // Parlen with the default bindings and activation; only the paste method is chosen (empty:
  // the default of new settings).
  void start_parlen(const std::string& paste_method) {
    write_settings(
        R"({"settings":{"selected_model":"tiny-whisper","vad_enabled":false,"audio_feedback":false,)"
        R"("always_on_microphone":false,"lazy_stream_close":false,"onboarding_completed":true,)"
        R"("show_whats_new_on_update":false,"paste_delay_after_ms":1500)" +
            (paste_method.empty() ? std::string() : R"(,"paste_method":")" + paste_method + "\"") + "}}",
        true);
    parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen",
                             {{"OMP_WAIT_POLICY", "PASSIVE"}, {"PARLEN_DISABLE_UPDATER", "1"}});
    ASSERT_TRUE(wait_count("Shortcuts initialized successfully", 1)) << log();
    ASSERT_TRUE(wait_count("Input simulator initialized successfully", 1)) << log();
  }

  // Holds the default transcribe shortcut while the speech plays, then lets it go.
  void dictate() {
    testing_support::XTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.ok());
    keyboard.key(XK_Control_L, true);
    keyboard.key(XK_Alt_L, true);
    keyboard.key(XK_space, true);
    keyboard.sync();
    EXPECT_TRUE(wait_count("Microphone is receiving samples; recording is ready", 1)) << log();
    EXPECT_EQ(play_speech(), 0);
    keyboard.key(XK_space, false);
    keyboard.key(XK_Alt_L, false);
    keyboard.key(XK_Control_L, false);
    keyboard.sync();
    ASSERT_TRUE(wait_count("Saved history entry with id 1", 1)) << log();
  }

  std::string stored_text() const { return delivered_text(1); }

  // A dictation into a focused xterm started with `options`: the shell inside reads the
  // terminal byte by byte and keeps what arrives, which must be the dictated text.
  void dictate_into_xterm(const std::vector<std::string>& options) {
    const fs::path received = session_.root() / "terminal.txt";
    std::vector<std::string> argv{"xterm", "-T", "parlen-terminal"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-e", "sh", "-c", "stty -icanon -echo; exec cat > '" + received.string() + "'"});
    terminal_ = session_.spawn(argv, "xterm");
    X11Client x11(session_.display());
    std::optional<Window> window;
    ASSERT_TRUE(wait_until([&] {
      window = x11.find_window("parlen-terminal");
      return fs::exists(received) && window && x11.is_viewable(*window);
    })) << "the terminal did not start";
    x11.focus(*window);

    ASSERT_NO_FATAL_FAILURE(dictate());
    const std::string text = stored_text();
    ASSERT_FALSE(text.empty()) << "the model gave no text, so nothing would be pasted";
    EXPECT_TRUE(wait_until([&] { return read_file(received) == text; }, std::chrono::seconds(60)))
        << "the terminal received: '" << read_file(received) << "'";
  }

  pid_t window_manager_ = -1;
  pid_t terminal_ = -1;
};

TEST_F(KeysEndToEnd, HoldingTheDefaultShortcutPastesIntoAnEditor) {
  ASSERT_NO_FATAL_FAILURE(start_parlen(""));
  testing_support::X11FocusClient editor;
  ASSERT_TRUE(editor.ok());
  X11Client x11(session_.display());
  ASSERT_TRUE(wait_until([&] { return x11.focused_window() == editor.window(); }));

  ASSERT_NO_FATAL_FAILURE(dictate());
  const std::string text = stored_text();
  ASSERT_FALSE(text.empty()) << "the model gave no text, so nothing would be pasted";
  EXPECT_TRUE(editor.wait_for_pastes(1, std::chrono::seconds(60)));
  EXPECT_EQ(editor.text(), text);
}

// With the settings of a new user a plain xterm, which takes Ctrl+V as a control character and
// binds no Ctrl+Shift+V, is pasted into with Shift+Insert (the editor above gets Ctrl+V). The
// primary selection the paste borrowed holds the user's own selection again afterwards.
TEST_F(KeysEndToEnd, TheDefaultPasteMethodReachesAPlainXterm) {
  ASSERT_NO_FATAL_FAILURE(start_parlen(""));
  const std::string selected = "the words the user had selected";
  ASSERT_EQ(
      session_.run({"sh", "-c", "printf %s '" + selected + "' | xclip -selection primary -i >/dev/null 2>&1"})
          .first,
      0);
  auto primary = [&] { return session_.run({"xclip", "-selection", "primary", "-o"}).second; };
  ASSERT_EQ(primary(), selected);
  ASSERT_NO_FATAL_FAILURE(dictate_into_xterm({}));
  EXPECT_TRUE(wait_until([&] { return primary() == selected; }, std::chrono::seconds(20)))
      << "the primary selection holds: '" << primary() << "'";
}

TEST_F(KeysEndToEnd, HoldingTheDefaultShortcutPastesIntoATerminalWithCtrlShiftV) {
  ASSERT_NO_FATAL_FAILURE(start_parlen("ctrl_shift_v"));
  // xterm binds Ctrl+Shift+V to nothing by default; terminals that do paste the clipboard.
  ASSERT_NO_FATAL_FAILURE(dictate_into_xterm(
      {"-xrm", "XTerm*VT100.translations: #override Ctrl Shift <Key>V: insert-selection(CLIPBOARD)"}));
}

}  // namespace
}  // namespace parlen::testing

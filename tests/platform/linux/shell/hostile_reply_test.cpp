// A language model's reply that would take over a terminal, through the real dictation with
// post-processing into xterm running an interactive bash, typed by the Direct paste method: the
// reply ends the bracketed paste, puts `touch …` on a line of its own and retitles and clears
// the screen. Nothing runs, and the line the shell holds is the reply's visible text; the
// history row keeps the reply as it came.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "tests/platform/linux/shell/fake_model_server.h"
#include "tests/platform/linux/shell/parlen_on_desktop.h"
#include "tests/platform/linux/shell/x11_client.h"

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;

class HostileReply : public ParlenOnDesktop {
 protected:
  HostileReply() : ParlenOnDesktop({.sound_server = true}) {}
  void TearDown() override {
    ParlenOnDesktop::TearDown();
    for (pid_t pid : {terminal_, server_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }

  // Starts the fake server with `reply`; its port, or "" when it did not start.
  std::string start_server(const std::string& reply) {
    return start_fake_model_server(session_, reply, server_);
  }

  pid_t terminal_ = -1;
  pid_t server_ = -1;
};

TEST_F(HostileReply, TypedIntoAShellItRunsNothingAndItsVisibleTextArrives) {
  ASSERT_TRUE(session_.ready()) << "Xvfb or dbus-daemon did not start";
  ASSERT_TRUE(put_model());
  ASSERT_TRUE(put_speech());
  const fs::path pwned = session_.root() / "PWNED";
  const std::string reply = "Hello there\x1b[201~\ntouch " + pwned.string() +
                            "\n\x1b]0;owned\x07 more \x1b[2J"
                            " end";
  const std::string visible = "Hello there[201~ touch " + pwned.string() + " ]0;owned more [2J end";
  const std::string port = start_server(reply);
  ASSERT_FALSE(port.empty()) << read_file(session_.root() / "server.err");

  // A user past onboarding whose post-processing asks the server, typing by Direct.
  write_settings(R"({"settings":{"selected_model":"tiny-whisper","vad_enabled":false,"audio_feedback":false,)"
                 R"("always_on_microphone":false,"lazy_stream_close":false,"onboarding_completed":true,)"
                 R"("show_whats_new_on_update":false,"paste_method":"direct")" +
                     fake_model_settings(port) + "}}",
                 true);
  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen",
                           {{"OMP_WAIT_POLICY", "PASSIVE"}, {"PARLEN_DISABLE_UPDATER", "1"}});
  ASSERT_TRUE(wait_count("Input simulator initialized successfully", 1)) << log();

  // The shell writes each line it takes into its history file at the next prompt.
  const fs::path history = session_.root() / "bash_history";
  terminal_ =
      session_.spawn({"xterm", "-T", "parlen-terminal", "-e", "env", "-i", "HOME=" + session_.home().string(),
                      "PATH=/usr/bin:/bin", "HISTFILE=" + history.string(), "PROMPT_COMMAND=history -a",
                      "PS1=$ ", "bash", "--norc", "--noprofile", "-i"},
                     "xterm");
  X11Client x11(session_.display());
  std::optional<Window> window;
  ASSERT_TRUE(wait_until([&] {
    window = x11.find_window("parlen-terminal");
    return window && x11.is_viewable(*window);
  })) << "the terminal did not start";
  x11.focus(*window);

  EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-post-process"}).first, 0);
  ASSERT_TRUE(wait_count("Microphone is receiving samples; recording is ready", 1)) << log();
  EXPECT_EQ(play_speech(), 0);
  EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-post-process"}).first, 0);
  ASSERT_TRUE(wait_count("Saved history entry with id 1", 1)) << log();
  EXPECT_EQ(query("SELECT post_processed_text FROM transcription_history WHERE id = 1"), reply)
      << "the history keeps the reply as it came";
  ASSERT_TRUE(wait_count("Text sent in ", 1)) << log();

  // The user makes the line a comment and enters it: the shell stores what it held.
  EXPECT_EQ(session_.run({"xdotool", "key", "--clearmodifiers", "ctrl+a", "numbersign", "Return"}).first, 0);
  EXPECT_TRUE(wait_until([&] { return read_file(history).find("#Hello") != std::string::npos; }))
      << "the shell's history: '" << read_file(history) << "'";
  EXPECT_EQ(read_file(history), "#" + visible + "\n");
  EXPECT_FALSE(fs::exists(pwned)) << "the reply ran a command";
}

}  // namespace
}  // namespace parlen::testing

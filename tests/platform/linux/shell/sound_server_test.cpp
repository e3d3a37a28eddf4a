// The real parlen on a private desktop that has no sound server at first (PipeWire without
// its PulseAudio service, or a login race): it starts and stays up, a dictation fails as "no
// sound server" (not as a missing microphone), the General section's microphone list says none
// was found, and once a server appears, or comes back after a restart, dictation works without
// restarting parlen.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/platform/linux/shell/parlen_on_desktop.h"

namespace parlen::testing {
namespace {

class SoundServer : public ParlenOnDesktop {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << "Xvfb or dbus-daemon did not start";
    ASSERT_TRUE(put_model());
    write_settings(R"({"settings": {"onboarding_completed": true, "selected_model": "tiny-whisper",)"
                   R"( "audio_feedback": false, "show_whats_new_on_update": false}})");
  }

  bool running() { return waitpid(parlen_, nullptr, WNOHANG) == 0; }
  void toggle() { EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}).first, 0); }
};

TEST_F(SoundServer, StartsWithoutOneAndPicksItUpWhenItAppearsOrRestarts) {
  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen", {{"PARLEN_DISABLE_UPDATER", "1"}});
  ASSERT_TRUE(wait_count("Main page painted", 1)) << read_file(session_.root() / "parlen.err") << log();
  // The General section's microphone row learnt that there is none.
  ASSERT_TRUE(wait_count("Microphone list: 0 found", 1)) << log();
  ASSERT_TRUE(running());

  // A dictation fails naming the missing server, not a missing microphone, and the app stays up.
  toggle();
  ASSERT_TRUE(wait_count("Failed to start recording: Failed to open recorder: No sound server is running", 1))
      << log();
  EXPECT_TRUE(running());

  // The server appears: the page is told and the next dictation records.
  ASSERT_TRUE(session_.start_sound_server());
  ASSERT_TRUE(wait_count("Microphone list: 1 found", 1)) << log();
  toggle();
  ASSERT_TRUE(wait_count("Microphone is receiving samples; recording is ready", 1)) << log();
  EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--cancel"}).first, 0);
  ASSERT_TRUE(wait_count("Operation cancellation completed - returned to idle state", 1)) << log();

  // A restart of the server: gone, then back, and recording works again. The page also looks
  // again when a recording opens and closes its stream, so only lines after each step count.
  const size_t none_before = count("Microphone list: 0 found");
  session_.stop_sound_server();
  ASSERT_TRUE(wait_count("Microphone list: 0 found", none_before + 1)) << log();
  const size_t found_before = count("Microphone list: 1 found");
  ASSERT_TRUE(session_.start_sound_server());
  ASSERT_TRUE(wait_count("Microphone list: 1 found", found_before + 1)) << log();
  toggle();
  ASSERT_TRUE(wait_count("Microphone is receiving samples; recording is ready", 2)) << log();
  EXPECT_TRUE(running());
}

// The always-on microphone without a sound server (autostart at login before the server is
// up): the app starts, the microphone row says no input device was found, and once a server
// appears the stream is open without a dictation asking for it.
class AlwaysOnWithoutSoundServer : public SoundServer {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << "Xvfb or dbus-daemon did not start";
    ASSERT_TRUE(put_model());
    write_settings(
        R"({"settings": {"onboarding_completed": true, "selected_model": "tiny-whisper",)"
        R"( "audio_feedback": false, "show_whats_new_on_update": false, "always_on_microphone": true}})");
  }
  // The record streams the sound server holds open.
  std::string record_streams() { return session_.run({"pactl", "list", "short", "source-outputs"}).second; }
};

TEST_F(AlwaysOnWithoutSoundServer, StartsAndOpensTheMicrophoneWhenAServerAppears) {
  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen", {{"PARLEN_DISABLE_UPDATER", "1"}});
  ASSERT_TRUE(wait_count("Main page painted", 1)) << read_file(session_.root() / "parlen.err") << log();
  ASSERT_TRUE(wait_count("Microphone list: 0 found", 1)) << log();
  ASSERT_TRUE(running()) << read_file(session_.root() / "parlen.err");

  ASSERT_TRUE(session_.start_sound_server());
  ASSERT_TRUE(wait_count("Microphone list: 1 found", 1)) << log();
  EXPECT_TRUE(wait_until([&] { return !record_streams().empty(); })) << log();
  EXPECT_TRUE(running());
}

}  // namespace
}  // namespace parlen::testing

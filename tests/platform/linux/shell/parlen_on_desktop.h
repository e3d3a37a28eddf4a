#pragma once
// The set-up the desktop tests share: a private desktop (desktop_session.h) on which the real
// parlen runs as `parlen_`, stopped when the test ends; its data folder, its log and its
// history as the tests read them; and the tiny English model and two seconds of speech put
// where parlen and the sound server find them.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

#include "tests/platform/linux/shell/desktop_session.h"
#include "tests/speech/models/whisper/whisper_fixture.h"

namespace parlen::testing {

class ParlenOnDesktop : public ::testing::Test {
 protected:
  explicit ParlenOnDesktop(DesktopOptions options = {}) : session_(options) {}
  // Stops parlen (SIGTERM, then waits for it) if it was started.
  void TearDown() override;

  std::filesystem::path data() const { return session_.home() / ".local/share/com.parlen.desktop"; }
  std::string log() const;
  // How often `text` stands in the log.
  size_t count(const std::string& text) const;
  bool wait_count(const std::string& text, size_t n) const;
  // One sqlite3 query of the history database: its output without trailing newlines, or ""
  // when sqlite3 failed.
  std::string query(const std::string& sql) const;
  // The transcription history entry `id` saved, by query().
  std::string saved_text(int id) const;
  // That entry's text as it reaches the target: through the delivery gate (controls taken out),
  // and for typed text with its line breaks as spaces.
  std::string delivered_text(int id, bool typed = false) const;

  // `model` as models/tiny-whisper.gguf in the data folder.
  bool put_model(const whisper_test::TinyWhisper& model = whisper_test::smallest_english_whisper()) const;
  // Two seconds of test speech as speech.wav in the desktop's root, for paplay.
  bool put_speech() const;
  // Plays speech.wav into the null sink, where the microphone hears it; paplay's exit status.
  int play_speech() const;
  // The settings file as given; `owner_only` gives it the mode parlen writes it with.
  void write_settings(const std::string& text, bool owner_only = false) const;

  DesktopSession session_;
  pid_t parlen_ = -1;
};

// A desktop with a sound server, the tiny model and the speech in place, and the settings of
// a user past onboarding who dictates: no voice detection, no feedback sounds, the microphone
// open only while recording, the paste by ctrl+v. `extra_settings` (members, each after a
// comma) joins them.
class DictationOnDesktop : public ParlenOnDesktop {
 protected:
  explicit DictationOnDesktop(std::string extra_settings = "")
      : ParlenOnDesktop({.sound_server = true}), extra_settings_(std::move(extra_settings)) {}
  void SetUp() override;

 private:
  std::string extra_settings_;
};

}  // namespace parlen::testing

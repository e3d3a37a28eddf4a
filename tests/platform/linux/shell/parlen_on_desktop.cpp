/*
 * Sets up files for a parlen process and observes it from outside, through its log and the sqlite3
 * command, so a check sees only what has been written there. DictationOnDesktop::SetUp puts model,
 * settings and speech in place but starts nothing. A test that launches parlen stores its pid in
 * `parlen_`, which TearDown relies on.
 */
#include "tests/platform/linux/shell/parlen_on_desktop.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

#include "base/delivered_text.h"

namespace parlen::testing {

namespace fs = std::filesystem;

void ParlenOnDesktop::TearDown() {
  // The guard matters: kill() with -1 would signal every process the user may signal, and with 0
  // the test's own process group.
  if (parlen_ > 0) {
    kill(parlen_, SIGTERM);
    waitpid(parlen_, nullptr, 0);
    parlen_ = -1;
  }
}

std::string ParlenOnDesktop::log() const {
  return read_file(data() / "logs/parlen.log");
}

size_t ParlenOnDesktop::count(const std::string& text) const {
  const std::string all = log();
  size_t n = 0;
  // Stepping one character past each match start counts overlaps too: "aa" in "aaa" gives 2.
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

bool ParlenOnDesktop::wait_count(const std::string& text, size_t n) const {
  // Counts run from the start of the log, so to wait for a new occurrence pass the earlier count
  // plus one.
  return wait_until([&] { return count(text) >= n; });
}

std::string ParlenOnDesktop::query(const std::string& sql) const {
  auto [status, out] = session_.run({"sqlite3", (data() / "history.db").string(), sql});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // A query that matches no rows also gives "", so the result alone can't tell that from failure.
  return status == 0 ? out : "";
}

std::string ParlenOnDesktop::saved_text(int id) const {
  return query("SELECT transcription_text FROM transcription_history WHERE id = " + std::to_string(id));
}

std::string ParlenOnDesktop::delivered_text(int id, bool typed) const {
  std::string text = deliverable_text(saved_text(id));
  if (typed) std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

bool ParlenOnDesktop::put_model(const whisper_test::TinyWhisper& model) const {
  fs::create_directories(data() / "models");
  return whisper_test::write_gguf(model, (data() / "models" / "tiny-whisper.gguf").string());
}

bool ParlenOnDesktop::put_speech() const {
  return whisper_test::write_wav16((session_.root() / "speech.wav").string(), whisper_test::test_audio(2.0));
}

int ParlenOnDesktop::play_speech() const {
  return session_.run({"paplay", "--device=nullsink", (session_.root() / "speech.wav").string()}).first;
}

void ParlenOnDesktop::write_settings(const std::string& text, bool owner_only) const {
  fs::create_directories(data());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the mode changes.
  std::ofstream(data() / "settings_store.json") << text;
  if (owner_only)
    fs::permissions(data() / "settings_store.json", fs::perms::owner_read | fs::perms::owner_write);
}

void DictationOnDesktop::SetUp() {
  ASSERT_TRUE(session_.ready()) << "Xvfb or dbus-daemon did not start";
  // A failed ASSERT ends SetUp and gtest skips the test body, yet TearDown still runs, with
  // `parlen_` at -1.
  ASSERT_TRUE(put_model());
  // Onboarding is done, so the page initialises the input simulator as it does for a user.
  // The clipboard is restored a generous while after the paste chord: on a loaded machine the
  // client's read of the pasted text may take that long to be served.
  write_settings(R"({"settings":{"selected_model":"tiny-whisper","vad_enabled":false,"audio_feedback":false,)"
                 R"("always_on_microphone":false,"lazy_stream_close":false,"onboarding_completed":true,)"
                 R"("show_whats_new_on_update":false,"paste_method":"ctrl_v","paste_delay_after_ms":1500)" +
                     extra_settings_ + "}}",
                 true);
  ASSERT_TRUE(put_speech());
}

}  // namespace parlen::testing

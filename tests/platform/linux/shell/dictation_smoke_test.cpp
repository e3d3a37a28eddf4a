// The real parlen on a private desktop records and transcribes dictations: the sound server's
// null sink plays a WAV into its monitor, the default microphone, while two second starts with
// --toggle-transcription start and stop each dictation; the recording and its history row land
// in the data folder, and the text is pasted into the test client that has the keyboard focus,
// whose own clipboard text is back on the clipboard afterwards.

#include <gtest/gtest.h>

#include "src/audio_toolkit/audio/wav_reader.h"
#include "tests/platform/linux/shell/parlen_on_desktop.h"
#include "tests/platform/linux/shell/x11_client.h"
#include "tests/support/x11_focus_client.h"

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;

using DictationSmoke = DictationOnDesktop;

TEST_F(DictationSmoke, TwoToggledDictationsAreRecordedTranscribedStoredAndPasted) {
  parlen_ = session_.spawn(
      {PARLEN_EXECUTABLE}, "parlen",
      {{"OMP_WAIT_POLICY", "PASSIVE"}, {"PARLEN_DISABLE_UPDATER", "1"}, {"PARLEN_PAGE_BRIDGE_CHECK", "1"}});
  ASSERT_TRUE(wait_count("page bridge reply is_portable=false", 1))
      << read_file(session_.root() / "parlen.err");
  ASSERT_TRUE(wait_count("Input simulator initialized successfully", 1)) << log();

  // The client the user dictates into: it has the keyboard focus and something of its own on
  // the clipboard.
  session_.enter();
  X11Client x11(session_.display());
  testing_support::X11FocusClient client;
  ASSERT_TRUE(client.ok());
  const std::string copied = "copied before the dictation";
  client.serve_clipboard(copied);

  std::string pasted_so_far;
  for (size_t dictation = 1; dictation <= 2; ++dictation) {
    ASSERT_EQ(x11.focused_window(), client.window()) << "the client lost the keyboard focus";
    EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}).first, 0);
    ASSERT_TRUE(wait_count("Recording requested for binding transcribe", dictation)) << log();
    ASSERT_TRUE(wait_count("Microphone is receiving samples; recording is ready", dictation)) << log();
    EXPECT_EQ(play_speech(), 0);
    EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}).first, 0);
    ASSERT_TRUE(wait_count("Saved history entry with id " + std::to_string(dictation), 1)) << log();

    // The stored text arrives in the client by one paste, then the clipboard is the client's again.
    const std::string text = delivered_text(static_cast<int>(dictation));
    ASSERT_FALSE(text.empty()) << "the model gave no text, so nothing would be pasted";
    ASSERT_TRUE(wait_count("Text sent in ", dictation)) << log();
    EXPECT_TRUE(client.wait_for_pastes(static_cast<int>(dictation), std::chrono::seconds(60)));
    pasted_so_far += text;
    EXPECT_EQ(client.text(), pasted_so_far);
    EXPECT_TRUE(wait_until([&] { return x11.clipboard_text() == copied; }))
        << x11.clipboard_text().value_or("");
  }

  // Each row's recording holds the played speech, not silence.
  std::vector<fs::path> recordings;
  for (const auto& entry : fs::directory_iterator(data() / "recordings")) recordings.push_back(entry.path());
  ASSERT_EQ(recordings.size(), 2u);
  for (const fs::path& recording : recordings) {
    auto samples = read_wav_samples(recording);
    ASSERT_TRUE(samples.ok()) << samples.error();
    double energy = 0;
    for (float s : samples.value()) energy += double(s) * s;
    EXPECT_GT(energy / double(samples.value().size()), 1e-4) << recording;
  }
  EXPECT_EQ(count("Transcription failed"), 0u) << log();
}

}  // namespace
}  // namespace parlen::testing

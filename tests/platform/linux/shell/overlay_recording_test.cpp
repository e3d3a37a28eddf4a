// The real parlen on a private desktop, with a tiny generated model dropped into its models
// folder: a dictation started from the command line shows the overlay panel with its page
// drawn, and a cancel takes it away. The screenshot of the panel lands in the build folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/platform/linux/shell/desktop_session.h"
#include "tests/platform/linux/shell/x11_client.h"
#include "tests/speech/models/whisper/whisper_fixture.h"

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;

class OverlayRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << "Xvfb or dbus-daemon did not start";
    const fs::path models = data_dir() / "models";
    fs::create_directories(models);
    whisper_test::TinyWhisper tiny;
    tiny.d = 16;
    tiny.enc_layers = 1;
    tiny.dec_layers = 1;
    tiny.ffn = 32;
    tiny.text_ctx = 12;
    tiny.multilingual = false;
    tiny.lang_detect = false;
    ASSERT_TRUE(whisper_test::write_gguf(tiny, (models / "tiny-whisper.gguf").string()));
    // A returning user with that model chosen; every other setting keeps its default.
    std::ofstream(data_dir() / "settings_store.json")
        << R"({"settings": {"onboarding_completed": true, "selected_model": "tiny-whisper"}})";
  }
  void TearDown() override {
    if (parlen_ > 0) {
      kill(parlen_, SIGTERM);
      waitpid(parlen_, nullptr, 0);
    }
  }

  fs::path data_dir() const { return session_.home() / ".local/share/com.parlen.desktop"; }
  fs::path log_path() const { return data_dir() / "logs/parlen.log"; }
  bool logged(const std::string& text) const { return read_file(log_path()).find(text) != std::string::npos; }
  bool overlay_viewable() {
    auto panel = x11_.find_window("Recording");
    return panel && x11_.is_viewable(*panel);
  }

  DesktopSession session_;
  X11Client x11_{session_.display()};
  pid_t parlen_ = -1;
};

TEST_F(OverlayRecording, ADictationShowsThePanelWithItsPageAndCancelHidesIt) {
  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen");
  ASSERT_TRUE(wait_until([&] { return logged("Main page painted"); }))
      << read_file(session_.root() / "parlen.err") << read_file(log_path());

  ASSERT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}).first, 0);
  ASSERT_TRUE(wait_until([&] { return overlay_viewable(); })) << read_file(log_path());
  // The panel never takes the focus away from where the user types.
  EXPECT_FALSE(x11_.accepts_input(*x11_.find_window("Recording")));

  // Give the page time to draw the card before looking.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const fs::path shot = fs::path(PARLEN_BUILD_DIR) / "parlen_overlay_recording.png";
  fs::remove(shot);
  char panel_id[32];
  std::snprintf(panel_id, sizeof panel_id, "0x%lx",
                static_cast<unsigned long>(*x11_.find_window("Recording")));
  EXPECT_EQ(session_.run({"import", "-window", panel_id, shot.string()}).first, 0);
  EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 0u);

  ASSERT_EQ(session_.run({PARLEN_EXECUTABLE, "--cancel"}).first, 0);
  EXPECT_TRUE(wait_until([&] { return !overlay_viewable(); })) << read_file(log_path());
}

}  // namespace
}  // namespace parlen::testing

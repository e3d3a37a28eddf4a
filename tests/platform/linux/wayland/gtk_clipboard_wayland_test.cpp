// Text delivery through the GTK clipboard in a Wayland session: the path Parlen takes where
// the compositor offers no data control and wl-clipboard is missing. A Wayland client reaches
// the clipboard only while one of its windows has the keyboard focus, which the application
// being dictated into holds. Without the focus GTK's write does not take and the clipboard
// keeps the user's earlier copy, which a paste chord would insert: the paste fails with the
// clipboard's error and sends no chord.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/fake/input/recording_input.h"
#include "platform/linux/clipboard/gtk_clipboard.h"
#include "src/clipboard/paste.h"
#include "src/input/input_simulator_state.h"
#include "src/settings/settings_store.h"
#include "tests/platform/linux/desktop/gtk_test_app.h"
#include "tests/platform/linux/headless_sway.h"
#include "tests/platform/linux/shell/desktop_session.h"

namespace parlen {
namespace {

namespace fs = std::filesystem;
using testing_support::pump_until;

class GtkClipboardWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sway_.running()) GTEST_SKIP() << "no headless Wayland compositor: " << sway_.unavailable();
    ASSERT_TRUE(session_.ready());
    // This process is a Wayland client of the compositor (GTK wants a runtime folder too).
    session_.enter();
    for (const auto& [key, value] : sway_.client_environment()) setenv(key.c_str(), value.c_str(), 1);
    // The application being dictated into holds the keyboard focus.
    terminal_ = session_.spawn({"foot", "-e", "sh", "-c", "sleep 600"}, "foot", sway_.client_environment());
    ASSERT_TRUE(testing::wait_until([&] { return focused_app() == "foot"; }, std::chrono::seconds(30)))
        << sway_.swaymsg({"-t", "get_tree"}).second;
    ASSERT_EQ(session_.run({"wl-copy", kEarlier}, sway_.client_environment()).first, 0);
    gdk_set_allowed_backends("wayland");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK could not open the Wayland display";

    dir_ = fs::temp_directory_path() / ("parlen-gtk-wayland-paste-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    app_ = std::make_unique<testing_support::GtkTestApp>(InMemoryAppHandle::Options{.data_dir = dir_});
    app_->manage<platform::clipboard::Clipboard>(platform::clipboard::create_gtk_clipboard());
    auto backend = std::make_shared<platform::input::InputBackend>();
    backend->layout = std::make_shared<platform::input::TableLayout>(
        std::map<char32_t, std::vector<platform::input::KeyCode>>{{U'v', {55}}});
    auto input = std::make_unique<platform::input::RecordingInput>();
    input_ = input.get();
    backend->create_simulator = [&input]() -> Result<std::unique_ptr<platform::input::InputSimulator>> {
      return std::unique_ptr<platform::input::InputSimulator>(std::move(input));
    };
    app_->manage(backend);
    ASSERT_TRUE(initialize_input_simulator(*app_));
    update_settings(*app_, [](AppSettings& s) {
      s.paste_method = PasteMethod::CtrlV;
      s.paste_delay_ms = 0;
      s.paste_delay_after_ms = 0;
    });
  }
  void TearDown() override {
    app_.reset();
    if (terminal_ > 0) {
      kill(terminal_, SIGTERM);
      waitpid(terminal_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string focused_app() const {
    const std::string tree = sway_.swaymsg({"-t", "get_tree"}).second;
    // The focused window's node carries its app_id after "focused": true.
    const auto focused = tree.find("\"focused\": true");
    const auto app_id = focused == std::string::npos ? focused : tree.find("\"app_id\": \"", focused);
    if (app_id == std::string::npos) return "";
    const auto start = app_id + 11;
    return tree.substr(start, tree.find('"', start) - start);
  }

  // What another application pastes now; this process's main loop keeps serving meanwhile.
  std::string pasted_by_another() {
    const pid_t pid = session_.spawn({"wl-paste", "--no-newline"}, "wl-paste", sway_.client_environment());
    int status = 0;
    pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    return testing::read_file(session_.root() / "wl-paste.out");
  }

  static constexpr const char* kEarlier = "the user's earlier copy";
  testing::HeadlessSway sway_;
  testing::DesktopSession session_{{.x_server = false}};
  pid_t terminal_ = -1;
  fs::path dir_;
  std::unique_ptr<testing_support::GtkTestApp> app_;
  platform::input::RecordingInput* input_ = nullptr;
};

TEST_F(GtkClipboardWayland, WithoutTheFocusAPasteFailsAndSendsNoChord) {
  Status pasted = paste_transcript("dictated", *app_);
  EXPECT_EQ(
      pasted.error(),
      "Failed to write to clipboard: Unknown error while interacting with the clipboard: under Wayland a "
      "window reaches the clipboard only while it has the keyboard focus, and no Parlen window has it "
      "(wl-clipboard reaches it without)");
  EXPECT_TRUE(input_->actions().empty()) << "a chord would paste the earlier copy";
  EXPECT_EQ(pasted_by_another(), kEarlier);
}

}  // namespace
}  // namespace parlen

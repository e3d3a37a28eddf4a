// Text delivery on a real X server: a test client owns the keyboard focus and pastes the
// clipboard on its paste chords the way an editor does; the GTK clipboard serves it from
// this test's main loop.

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>

#include "platform/linux/clipboard/gtk_clipboard.h"
#include "platform/linux/input/xtest_input.h"
#include "src/clipboard/paste.h"
#include "src/input/input_simulator_state.h"
#include "src/settings/settings_store.h"
#include "tests/platform/linux/desktop/gtk_test_app.h"
#include "tests/support/x11_focus_client.h"
#include "tests/support/xvfb_session.h"

namespace parlen {
namespace {

using testing_support::GtkTestApp;
using testing_support::pump_until;
using testing_support::X11FocusClient;
using testing_support::XvfbSession;

class TextDeliveryDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb = new XvfbSession();
    if (xvfb->ok()) gtk_initialised = gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(xvfb->ok()) << xvfb->error();
    ASSERT_TRUE(gtk_initialised);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("parlen-desktop-paste-") + info->name() + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    app_ = std::make_unique<GtkTestApp>(InMemoryAppHandle::Options{.data_dir = dir_});
    clipboard_ = platform::clipboard::create_gtk_clipboard();
    app_->manage<platform::clipboard::Clipboard>(clipboard_);
    app_->manage(std::make_shared<platform::input::InputBackend>(platform::input::xtest_input_backend()));
    ASSERT_TRUE(initialize_input_simulator(*app_));
    client_ = std::make_unique<X11FocusClient>();
    ASSERT_TRUE(client_->ok());
  }
  void TearDown() override {
    client_.reset();
    app_.reset();
    std::filesystem::remove_all(dir_);
  }
  void change(const std::function<void(AppSettings&)>& edit) { update_settings(*app_, edit); }
  bool clipboard_holds(const std::string& text) {
    auto held = clipboard_->read_text();
    return held && *held == text;
  }

  static XvfbSession* xvfb;
  static bool gtk_initialised;
  std::filesystem::path dir_;
  std::unique_ptr<GtkTestApp> app_;
  std::shared_ptr<platform::clipboard::Clipboard> clipboard_;
  std::unique_ptr<X11FocusClient> client_;
};
XvfbSession* TextDeliveryDesktopTest::xvfb = nullptr;
bool TextDeliveryDesktopTest::gtk_initialised = false;

const std::string kTranscript = "Grüße, naïve café – 日本語 ✓";

TEST_F(TextDeliveryDesktopTest, EveryMethodDeliversTheTextAndTheClipboardComesBack) {
  for (PasteMethod method :
       {PasteMethod::CtrlV, PasteMethod::ShiftInsert, PasteMethod::CtrlShiftV, PasteMethod::Direct}) {
    change([&](AppSettings& s) { s.paste_method = method; });
    ASSERT_TRUE(clipboard_->write_text("before"));
    client_->clear();
    ASSERT_TRUE(paste_transcript(kTranscript, *app_)) << static_cast<int>(method);
    EXPECT_TRUE(pump_until([&] { return client_->text() == kTranscript; }))
        << static_cast<int>(method) << ": " << client_->text();
    EXPECT_TRUE(clipboard_holds("before")) << static_cast<int>(method);
  }
}

TEST_F(TextDeliveryDesktopTest, ReliablePasteRestoresAfterTheReadsGoQuiet) {
  change([](AppSettings& s) { s.reliable_paste = true; });
  ASSERT_TRUE(clipboard_->write_text("before"));
  ASSERT_TRUE(paste_transcript(kTranscript, *app_));
  EXPECT_TRUE(pump_until([&] { return client_->text() == kTranscript; })) << client_->text();
  // Reading the clipboard here would be a read of the offer too; let the reads go quiet.
  pump_until([] { return false; }, std::chrono::milliseconds(800));
  EXPECT_TRUE(clipboard_holds("before"));
}

TEST_F(TextDeliveryDesktopTest, ReliablePasteLeavesAClipboardSomeoneElseTook) {
  change([](AppSettings& s) { s.reliable_paste = true; });
  ASSERT_TRUE(clipboard_->write_text("before"));
  ASSERT_TRUE(paste_transcript(kTranscript, *app_));
  ASSERT_TRUE(pump_until([&] { return client_->text() == kTranscript; }));
  client_->take_clipboard();
  // Past the time the paste needs to settle (reads quiet after 200 ms).
  pump_until([] { return false; }, std::chrono::milliseconds(800));
  EXPECT_TRUE(client_->owns_clipboard());
}

}  // namespace
}  // namespace parlen

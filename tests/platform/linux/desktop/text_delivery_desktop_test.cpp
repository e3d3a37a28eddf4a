// Text delivery on a real X server: a test client owns the keyboard focus and pastes the
// clipboard on its paste chords the way an editor does; the GTK clipboard serves it from
// this test's main loop.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/linux/clipboard/gtk_clipboard.h"
#include "platform/linux/input/xtest_input.h"
#include "src/clipboard/paste.h"
#include "src/input/input_simulator_state.h"
#include "src/paste_tx/reliable_paste.h"
#include "src/settings/settings_store.h"
#include "tests/platform/linux/desktop/gtk_test_app.h"
#include "tests/platform/linux/desktop/xvfb_gtk_test.h"
#include "tests/support/x11_focus_client.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace parlen {
namespace {

using testing_support::GtkTestApp;
using testing_support::pump_until;
using testing_support::X11FocusClient;

class TextDeliveryDesktopTest : public testing_support::XvfbGtkTest {
 protected:
  void SetUp() override {
    XvfbGtkTest::SetUp();
    if (HasFatalFailure()) return;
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

  std::filesystem::path dir_;
  std::unique_ptr<GtkTestApp> app_;
  std::shared_ptr<platform::clipboard::Clipboard> clipboard_;
  std::unique_ptr<X11FocusClient> client_;
};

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

TEST_F(TextDeliveryDesktopTest, AReliablePasteEndingDuringTheNextPastesChordDoesNotHang) {
  // The first paste ends only when someone else takes the clipboard: here the next paste.
  auto settle = std::make_shared<SettleTimings>();
  settle->quiet = std::chrono::minutes(1);
  settle->no_read_limit = std::chrono::minutes(1);
  app_->manage(settle);
  change([](AppSettings& s) {
    s.reliable_paste = true;
    s.auto_submit = true;
  });
  ASSERT_TRUE(clipboard_->write_text("before"));
  ASSERT_TRUE(paste_transcript("first", *app_));
  ASSERT_TRUE(pump_until([&] { return client_->text().starts_with("first"); })) << client_->text();
  // A plain paste without a wait before its chord: its clipboard write ends the first paste,
  // whose end is posted to the main thread while the chord holds the simulator and runs
  // the main loop.
  change([](AppSettings& s) {
    s.reliable_paste = false;
    s.paste_delay_ms = 0;
  });
  ASSERT_TRUE(paste_transcript("second", *app_));
  EXPECT_TRUE(pump_until([&] { return client_->text().find("second") != std::string::npos; }))
      << client_->text();
  // Both pastes were read, so both submit: the first once the second's chord is over.
  auto submits = [&] {
    int count = 0;
    for (const auto& key : client_->keys()) count += key.press && key.keysym == XK_Return ? 1 : 0;
    return count;
  };
  EXPECT_TRUE(pump_until([&] { return submits() == 2; })) << submits();
}

// The key codes of the presses the client saw with Control held.
std::vector<unsigned> control_presses(const X11FocusClient& client) {
  std::vector<unsigned> codes;
  for (const auto& key : client.keys())
    if (key.press && (key.state & ControlMask)) codes.push_back(key.keycode);
  return codes;
}

// The paste chord presses the key that types V in the layout in force, the lowest of them when
// several do, and reads the layout afresh for every chord: here V is moved off its key onto two
// free ones between two pastes.
TEST_F(TextDeliveryDesktopTest, ThePasteChordPressesTheLowestKeyThatTypesV) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  int per_code = 0;
  KeySym* map =
      XGetKeyboardMapping(display, static_cast<::KeyCode>(min_code), max_code - min_code + 1, &per_code);
  ASSERT_NE(map, nullptr);
  std::vector<int> free_codes;
  for (int code = min_code; code <= max_code && free_codes.size() < 2; ++code) {
    bool unused = true;
    for (int i = 0; i < per_code; ++i) unused = unused && map[(code - min_code) * per_code + i] == NoSymbol;
    if (unused) free_codes.push_back(code);
  }
  XFree(map);
  ASSERT_EQ(free_codes.size(), 2u) << "no two free key codes in the server's layout";
  const int v_code = XKeysymToKeycode(display, XK_v);
  ASSERT_NE(v_code, 0);
  auto remap = [&](int code, std::vector<KeySym> syms) {
    XChangeKeyboardMapping(display, code, static_cast<int>(syms.size()), syms.data(), 1);
  };

  change([](AppSettings& s) { s.paste_method = PasteMethod::CtrlV; });
  ASSERT_TRUE(paste_transcript("first", *app_));
  ASSERT_TRUE(pump_until([&] { return client_->text() == "first"; })) << client_->text();
  EXPECT_EQ(control_presses(*client_), std::vector<unsigned>{static_cast<unsigned>(v_code)});

  remap(v_code, {NoSymbol, NoSymbol});
  remap(free_codes[1], {XK_v, XK_V});
  remap(free_codes[0], {XK_v, XK_V});
  XSync(display, False);
  client_->clear();
  const bool pasted =
      paste_transcript("second", *app_) && pump_until([&] { return client_->text() == "second"; });
  const std::vector<unsigned> presses = control_presses(*client_);
  remap(free_codes[0], {NoSymbol, NoSymbol});
  remap(free_codes[1], {NoSymbol, NoSymbol});
  remap(v_code, {XK_v, XK_V});
  XSync(display, False);
  XCloseDisplay(display);
  EXPECT_TRUE(pasted) << client_->text();
  EXPECT_EQ(presses, std::vector<unsigned>{static_cast<unsigned>(free_codes[0])});
}

// X terminals paste the PRIMARY selection on Shift+Insert: the paste puts the text there for the
// target and then gives the selection back what it held, as it does the clipboard.
TEST_F(TextDeliveryDesktopTest, ShiftInsertBorrowsThePrimarySelection) {
  for (bool reliable : {false, true}) {
    SCOPED_TRACE(reliable ? "reliable paste" : "plain paste");
    change([&](AppSettings& s) {
      s.paste_method = PasteMethod::ShiftInsert;
      s.reliable_paste = reliable;
    });
    const std::string text = reliable ? "second selection" : "first selection";
    const std::string held = "what the user had selected";
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), held.c_str(), -1);
    client_->clear();
    ASSERT_TRUE(paste_transcript(text, *app_));
    EXPECT_TRUE(pump_until([&] { return client_->text() == text; })) << client_->text();
    gchar* primary = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY));
    EXPECT_EQ(primary ? std::string(primary) : std::string("(none)"), held);
    g_free(primary);
  }
}

// A clipboard manager as desktops run one: owns CLIPBOARD_MANAGER and, asked for
// SAVE_TARGETS, copies the clipboard's UTF8_STRING and answers the request.
class ClipboardManagerDouble {
 public:
  ClipboardManagerDouble() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    manager_ = XInternAtom(display_, "CLIPBOARD_MANAGER", False);
    XSetSelectionOwner(display_, manager_, window_, CurrentTime);
    XSync(display_, False);
    ok_ = XGetSelectionOwner(display_, manager_) == window_;
    thread_ = std::thread([this] { run(); });
  }
  ~ClipboardManagerDouble() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return ok_; }
  std::string saved() {
    std::lock_guard lock(mutex_);
    return saved_;
  }

 private:
  void run() {
    const Atom save_targets = XInternAtom(display_, "SAVE_TARGETS", False);
    const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    const Atom copy = XInternAtom(display_, "PARLEN_TEST_COPY", False);
    XSelectionRequestEvent asked{};
    bool copying = false;
    while (!stop_) {
      if (!XPending(display_)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == SelectionRequest && event.xselectionrequest.target == save_targets) {
        asked = event.xselectionrequest;
        copying = true;
        XConvertSelection(display_, clipboard, utf8, copy, window_, CurrentTime);
        XFlush(display_);
      } else if (event.type == SelectionNotify && copying && event.xselection.selection == clipboard) {
        copying = false;
        if (event.xselection.property != None) {
          Atom type = None;
          int format = 0;
          unsigned long items = 0, left = 0;
          unsigned char* data = nullptr;
          XGetWindowProperty(display_, window_, copy, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                             &items, &left, &data);
          if (data) {
            std::lock_guard lock(mutex_);
            saved_.assign(reinterpret_cast<char*>(data), items);
            XFree(data);
          }
        }
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = asked.requestor;
        reply.xselection.selection = asked.selection;
        reply.xselection.target = asked.target;
        reply.xselection.property = asked.property;
        reply.xselection.time = asked.time;
        XSendEvent(display_, asked.requestor, False, NoEventMask, &reply);
        XFlush(display_);
      }
    }
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  Atom manager_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string saved_;
};

TEST_F(TextDeliveryDesktopTest, WhatAPasteRestoredGoesToTheClipboardManagerAtTheEnd) {
  ClipboardManagerDouble manager;
  ASSERT_TRUE(manager.ok());
  ASSERT_TRUE(clipboard_->write_text("the user's own text"));
  ASSERT_TRUE(paste_transcript(kTranscript, *app_));
  ASSERT_TRUE(pump_until([&] { return client_->text() == kTranscript; })) << client_->text();
  ASSERT_TRUE(clipboard_holds("the user's own text"));
  clipboard_->hand_to_manager();
  EXPECT_EQ(manager.saved(), "the user's own text");
}

// Two layouts with the second one active, as a Russian user with "us,ru" who types
// in Russian; put back to the server's single US layout afterwards.
class SecondLayoutActive {
 public:
  SecondLayoutActive() {
    if (std::system("setxkbmap -layout us,ru") != 0) return;
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    XkbLockGroup(display_, XkbUseCoreKbd, 1);
    XSync(display_, False);
    XkbStateRec state{};
    ok_ = XkbGetState(display_, XkbUseCoreKbd, &state) == Success && state.locked_group == 1;
  }
  ~SecondLayoutActive() {
    if (display_) {
      XkbLockGroup(display_, XkbUseCoreKbd, 0);
      XCloseDisplay(display_);
    }
    (void)std::system("setxkbmap -layout us");
  }
  bool ok() const { return ok_; }

 private:
  Display* display_ = nullptr;
  bool ok_ = false;
};

TEST_F(TextDeliveryDesktopTest, DirectTypingUsesTheActiveLayoutGroup) {
  SecondLayoutActive russian;
  ASSERT_TRUE(russian.ok());
  change([](AppSettings& s) { s.paste_method = PasteMethod::Direct; });
  client_->clear();
  ASSERT_TRUE(paste_transcript("hello, World 42", *app_));
  EXPECT_TRUE(pump_until([&] { return client_->text() == "hello, World 42"; })) << client_->text();
}

}  // namespace
}  // namespace parlen

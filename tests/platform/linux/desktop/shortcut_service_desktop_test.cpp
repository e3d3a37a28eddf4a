// The shell's shortcut service and the secure-input probe on a real X server.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>
#include <thread>

#include "keyhook/hotkey_manager.h"
#include "platform/linux/keys/gdk_shortcut_service.h"
#include "platform/linux/keys/x11_event_source.h"
#include "platform/linux/secure_input/x11_grab_probe.h"
#include "tests/platform/linux/desktop/gtk_test_app.h"
#include "tests/support/x11_focus_client.h"
#include "tests/support/xvfb_session.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace parlen::platform::keys {
namespace {

using testing_support::pump_until;
using testing_support::X11FocusClient;
using testing_support::XTestKeyboard;
using testing_support::XvfbSession;

class ShortcutServiceDesktopTest : public ::testing::Test {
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
    client_ = std::make_unique<X11FocusClient>();
    ASSERT_TRUE(client_->ok() && keyboard_.ok());
  }

  ServiceShortcutCallback recorder() {
    return [this](const ServiceShortcut& shortcut, ShortcutState state) {
      std::lock_guard lock(mutex_);
      states_.push_back(state);
      (void)shortcut;
    };
  }
  std::vector<ShortcutState> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }
  bool client_saw_press(unsigned long keysym) {
    for (const auto& key : client_->keys())
      if (key.press && key.keysym == keysym) return true;
    return false;
  }
  // Everything typed before a plain marker key has reached both this process and the
  // focused client once the client has seen the marker and the main loop is idle.
  void settle() {
    keyboard_.tap(XK_z);
    ASSERT_TRUE(client_->wait_for_press(XK_z));
    pump_until([] { return false; }, std::chrono::milliseconds(100));
  }

  static XvfbSession* xvfb;
  static bool gtk_initialised;
  std::unique_ptr<X11FocusClient> client_;
  XTestKeyboard keyboard_;
  std::mutex mutex_;
  std::vector<ShortcutState> states_;
};
XvfbSession* ShortcutServiceDesktopTest::xvfb = nullptr;
bool ShortcutServiceDesktopTest::gtk_initialised = false;

TEST_F(ShortcutServiceDesktopTest, AHoldReportsOnePressAndOneReleaseAndTheKeyStaysWithUs) {
  auto service = create_gdk_shortcut_service();
  auto shortcut = parse_service_shortcut("option+space");
  ASSERT_TRUE(shortcut);
  ASSERT_TRUE(service->register_shortcut(*shortcut, recorder()));
  EXPECT_TRUE(service->is_registered(*shortcut));
  keyboard_.key(XK_Alt_L, true);
  keyboard_.key(XK_space, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past the repeat delay
  keyboard_.key(XK_space, false);
  keyboard_.key(XK_Alt_L, false);
  settle();
  EXPECT_EQ(states(), (std::vector<ShortcutState>{ShortcutState::Pressed, ShortcutState::Released}));
  EXPECT_FALSE(client_saw_press(XK_space));

  ASSERT_TRUE(service->unregister_shortcut(*shortcut));
  keyboard_.key(XK_Alt_L, true);
  keyboard_.tap(XK_space);
  keyboard_.key(XK_Alt_L, false);
  settle();
  EXPECT_TRUE(client_saw_press(XK_space));
  EXPECT_EQ(states().size(), 2u);
}

TEST_F(ShortcutServiceDesktopTest, RegistrationFromAnotherThreadRunsOnTheMainThread) {
  auto service = create_gdk_shortcut_service();
  auto shortcut = parse_service_shortcut("ctrl+shift+f5");
  Status registered = make_error("not run");
  std::thread worker([&] { registered = service->register_shortcut(*shortcut, recorder()); });
  EXPECT_TRUE(pump_until([&] { return service->is_registered(*shortcut); }));
  worker.join();
  EXPECT_TRUE(registered);
}

TEST_F(ShortcutServiceDesktopTest, ACombinationHeldByAnotherClientIsRefused) {
  Display* other = XOpenDisplay(nullptr);
  KeyCode f6 = XKeysymToKeycode(other, XK_F6);
  XGrabKey(other, f6, ControlMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  auto service = create_gdk_shortcut_service();
  Status refused = service->register_shortcut(*parse_service_shortcut("ctrl+f6"), recorder());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the combination is held by another application");
  XCloseDisplay(other);
}

TEST_F(ShortcutServiceDesktopTest, ACombinationOurOwnHookHoldsIsServedByTheHook) {
  auto manager = keyhook::HotkeyManager::create(linux_x11::x11_event_source_factory());
  ASSERT_TRUE(manager) << manager.error().message();
  ASSERT_TRUE((*manager)->register_hotkey(*keyhook::parse_hotkey("option+space")));
  auto service = create_gdk_shortcut_service();
  EXPECT_TRUE(service->register_shortcut(*parse_service_shortcut("option+space"), recorder()))
      << "a shadow of a binding the hook already consumes counts as covered";
}

TEST_F(ShortcutServiceDesktopTest, AnotherClientsKeyboardGrabIsSecureInputAndOursIsNot) {
  secure_input::X11GrabProbe probe;
  EXPECT_FALSE(probe.is_secure_input_enabled());
  Display* prompt = XOpenDisplay(nullptr);
  ASSERT_EQ(
      XGrabKeyboard(prompt, DefaultRootWindow(prompt), False, GrabModeAsync, GrabModeAsync, CurrentTime),
      GrabSuccess);
  XSync(prompt, False);
  EXPECT_TRUE(probe.is_secure_input_enabled());
  XUngrabKeyboard(prompt, CurrentTime);
  XSync(prompt, False);
  EXPECT_FALSE(probe.is_secure_input_enabled());

  secure_input::OwnKeyboardGrabs::hold();
  XGrabKeyboard(prompt, DefaultRootWindow(prompt), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  XSync(prompt, False);
  EXPECT_FALSE(probe.is_secure_input_enabled()) << "while we hold a grab ourselves the answer stands";
  secure_input::OwnKeyboardGrabs::release();
  XCloseDisplay(prompt);
}

TEST_F(ShortcutServiceDesktopTest, TheOwnHookStillSeesKeysWhileAnotherClientHoldsTheKeyboard) {
  auto manager = keyhook::HotkeyManager::create(linux_x11::x11_event_source_factory());
  ASSERT_TRUE(manager);
  auto id = (*manager)->register_hotkey(*keyhook::parse_hotkey("option+space"));
  Display* prompt = XOpenDisplay(nullptr);
  XGrabKeyboard(prompt, DefaultRootWindow(prompt), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  XSync(prompt, False);
  keyboard_.key(XK_Alt_L, true);
  keyboard_.tap(XK_space);
  keyboard_.key(XK_Alt_L, false);
  std::optional<keyhook::HotkeyEvent> event;
  // The condition is evaluated once more after it first holds: keep the first event received.
  pump_until([&] {
    if (!event) event = (*manager)->try_recv();
    return event.has_value();
  });
  ASSERT_TRUE(event);
  EXPECT_EQ(event->id, *id);
  XCloseDisplay(prompt);
}

}  // namespace
}  // namespace parlen::platform::keys

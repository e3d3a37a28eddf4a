// The shell's shortcut service and the secure-input probe on a real X server.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "keyhook/hotkey_manager.h"
#include "platform/linux/keys/gdk_shortcut_service.h"
#include "platform/linux/keys/x11_event_source.h"
#include "platform/linux/secure_input/x11_delivery_probe.h"
#include "tests/platform/linux/desktop/gtk_test_app.h"
#include "tests/platform/linux/desktop/xvfb_gtk_test.h"
#include "tests/support/x11_focus_client.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace parlen::platform::keys {
namespace {

using testing_support::pump_until;
using testing_support::X11FocusClient;
using testing_support::XTestKeyboard;

// Plays both sides of a shortcut: keyboard_ types, client_ is the focused application that logs
// the keys it receives, and states_ collects what the service reports to this process. A test
// compares the two records to see who got a key.
class ShortcutServiceDesktopTest : public testing_support::XvfbGtkTest {
 protected:
  void SetUp() override {
    XvfbGtkTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // before the display is used here.
    if (HasFatalFailure()) return;
    client_ = std::make_unique<X11FocusClient>();
    ASSERT_TRUE(client_->ok() && keyboard_.ok());
  }

  ServiceShortcutCallback recorder() {
    // The callback captures the fixture, so the service that holds it must not outlive the test.
    // The lock lets it run on another thread than the one reading states_.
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
    // The marker must not be part of a registered shortcut, or the client would never see it. The
    // condition below is never true, so the loop runs for the full 100 ms and delivers callbacks
    // still queued.
    keyboard_.tap(XK_z);
    ASSERT_TRUE(client_->wait_for_press(XK_z));
    pump_until([] { return false; }, std::chrono::milliseconds(100));
  }

  std::unique_ptr<X11FocusClient> client_;
  XTestKeyboard keyboard_;
  std::mutex mutex_;
  std::vector<ShortcutState> states_;
};

TEST_F(ShortcutServiceDesktopTest, AHoldReportsOnePressAndOneReleaseAndTheKeyStaysWithUs) {
  auto service = create_gdk_shortcut_service();
  auto shortcut = parse_service_shortcut("option+space");
  ASSERT_TRUE(shortcut);
  ASSERT_TRUE(service->register_shortcut(*shortcut, recorder()));
  EXPECT_TRUE(service->is_registered(*shortcut));
  keyboard_.key(XK_Alt_L, true);
  keyboard_.key(XK_space, true);
  // The server repeats a held key after this delay. The expected list has a single press, so the
  // repeats must not be reported as further ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past the repeat delay
  keyboard_.key(XK_space, false);
  keyboard_.key(XK_Alt_L, false);
  settle();
  EXPECT_EQ(states(), (std::vector<ShortcutState>{ShortcutState::Pressed, ShortcutState::Released}));
  EXPECT_FALSE(client_saw_press(XK_space));

  // Once unregistered, the same combination has to reach the client, and the count of reported
  // states must stay at two.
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
  // Starts as an error, so the last check passes only if the worker stored a success.
  Status registered = make_error("not run");
  std::thread worker([&] { registered = service->register_shortcut(*shortcut, recorder()); });
  // Pump before joining: the worker's registration is carried out by this thread's main loop, and
  // joining first could wait forever.
  EXPECT_TRUE(pump_until([&] { return service->is_registered(*shortcut); }));
  worker.join();
  EXPECT_TRUE(registered);
}

TEST_F(ShortcutServiceDesktopTest, ACombinationHeldByAnotherClientIsRefused) {
  Display* other = XOpenDisplay(nullptr);
  KeyCode f6 = XKeysymToKeycode(other, XK_F6);
  // X refuses a second grab of the same key and modifiers by a different client, and a separate
  // connection counts as one.
  XGrabKey(other, f6, ControlMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  // Xlib buffers requests. The sync makes sure the server holds this grab before the service asks
  // for its own.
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
  // The hook has to hold the combination first, so that the service finds it taken. Unlike the
  // foreign grab in the previous test, this one must not lead to a refusal.
  ASSERT_TRUE((*manager)->register_hotkey(*keyhook::parse_hotkey("option+space")));
  auto service = create_gdk_shortcut_service();
  EXPECT_TRUE(service->register_shortcut(*parse_service_shortcut("option+space"), recorder()))
      << "a shadow of a binding the hook already consumes counts as covered";
}

// Another client's keyboard grab that keeps nothing from us (an open menu) is not secure
// input, also while the user holds keys the own hook still sees.
TEST_F(ShortcutServiceDesktopTest, AMenuHeldByAnotherClientIsNotSecureInput) {
  auto manager = keyhook::HotkeyManager::create(linux_x11::x11_event_source_factory());
  ASSERT_TRUE(manager);
  ASSERT_TRUE((*manager)->register_hotkey(*keyhook::parse_hotkey("ctrl+alt+d")));
  secure_input::X11DeliveryProbe probe;
  Display* menu = XOpenDisplay(nullptr);
  ASSERT_EQ(XGrabKeyboard(menu, DefaultRootWindow(menu), False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(menu, False);
  // No key is down yet: the grab by itself must not count as secure input.
  EXPECT_FALSE(probe.is_secure_input_enabled());
  // Neither key belongs to the registered hotkey. They are held during the next check so that the
  // probe meets pressed keys while another client has the keyboard.
  keyboard_.key(XK_Shift_L, true);
  keyboard_.key(XK_a, true);
  keyboard_.sync();
  EXPECT_FALSE(probe.is_secure_input_enabled()) << "the record stream saw the held keys";
  keyboard_.key(XK_a, false);
  keyboard_.key(XK_Shift_L, false);
  XCloseDisplay(menu);
}

// The probe never takes the keyboard: keys typed while it answers as fast as it can all
// reach the focused application.
TEST_F(ShortcutServiceDesktopTest, TypingWhileTheProbeRunsLosesNoKey) {
  secure_input::X11DeliveryProbe probe;
  // Atomic because this thread clears it while the prober reads it. The probe itself is called
  // only from the prober thread.
  std::atomic<bool> typing{true};
  std::thread prober([&] {
    while (typing) probe.is_secure_input_enabled();
  });
  const int taps = 60;
  for (int i = 0; i < taps; ++i) {
    keyboard_.tap(XK_x);
    keyboard_.sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Settle while the prober is still running, so that even the last taps are delivered under its
  // load.
  settle();
  typing = false;
  prober.join();
  int seen = 0;
  // Counts presses only, so one tap adds one and the total must equal the 60 taps sent.
  for (const auto& key : client_->keys()) seen += key.press && key.keysym == XK_x;
  EXPECT_EQ(seen, taps);
}

// A combination of the shell's service held while another client holds the keyboard never
// reaches the service: that is secure input, until a key reaches us again.
TEST_F(ShortcutServiceDesktopTest, AShortcutKeptFromTheServiceIsSecureInputUntilOneArrives) {
  auto service = create_gdk_shortcut_service();
  auto shortcut = parse_service_shortcut("ctrl+f7");
  ASSERT_TRUE(service->register_shortcut(*shortcut, recorder()));
  secure_input::X11DeliveryProbe probe;
  Display* prompt = XOpenDisplay(nullptr);
  ASSERT_EQ(
      XGrabKeyboard(prompt, DefaultRootWindow(prompt), False, GrabModeAsync, GrabModeAsync, CurrentTime),
      GrabSuccess);
  XSync(prompt, False);
  keyboard_.key(XK_Control_L, true);
  keyboard_.key(XK_F7, true);
  keyboard_.sync();
  // Gives the service 100 ms of main loop in which a delivered press would have shown up, so the
  // empty states_ below means that it was kept away.
  pump_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(probe.is_secure_input_enabled());
  keyboard_.key(XK_F7, false);
  keyboard_.key(XK_Control_L, false);
  keyboard_.sync();
  // No key is held any more, so this answer has to come from what the probe remembers, not from
  // the current key state.
  EXPECT_TRUE(probe.is_secure_input_enabled()) << "the evidence lasts beyond the release";
  EXPECT_TRUE(states().empty());

  // With the grab gone, the same combination reaches the service again, and that delivery is what
  // turns the probe's answer back to false.
  XUngrabKeyboard(prompt, CurrentTime);
  XCloseDisplay(prompt);
  keyboard_.key(XK_Control_L, true);
  keyboard_.tap(XK_F7);
  keyboard_.key(XK_Control_L, false);
  // The callback needs the main loop, so pump until it has run before asking the probe.
  EXPECT_TRUE(pump_until([&] { return !states().empty(); }));
  EXPECT_FALSE(probe.is_secure_input_enabled());
  ASSERT_TRUE(service->unregister_shortcut(*shortcut));
}

TEST_F(ShortcutServiceDesktopTest, TheOwnHookStillSeesKeysWhileAnotherClientHoldsTheKeyboard) {
  auto manager = keyhook::HotkeyManager::create(linux_x11::x11_event_source_factory());
  ASSERT_TRUE(manager);
  auto id = (*manager)->register_hotkey(*keyhook::parse_hotkey("option+space"));
  Display* prompt = XOpenDisplay(nullptr);
  // While another connection has the keyboard grabbed, a passive key grab does not trigger, so the
  // hook must learn of the press in another way.
  XGrabKeyboard(prompt, DefaultRootWindow(prompt), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  XSync(prompt, False);
  keyboard_.key(XK_Alt_L, true);
  keyboard_.tap(XK_space);
  keyboard_.key(XK_Alt_L, false);
  std::optional<keyhook::HotkeyEvent> event;
  // The condition is evaluated once more after it first holds: keep the first event received.
  pump_until([&] {
    // Without this guard the extra evaluation could replace the event with a later one or with
    // nothing.
    if (!event) event = (*manager)->try_recv();
    return event.has_value();
  });
  ASSERT_TRUE(event);
  EXPECT_EQ(event->id, *id);
  XCloseDisplay(prompt);
}

}  // namespace
}  // namespace parlen::platform::keys

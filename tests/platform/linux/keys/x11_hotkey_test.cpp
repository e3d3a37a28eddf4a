// The own hook on a real X server: keys injected with XTest reach the hotkey manager
// through the X11 source, registered combinations are kept from the focused client.

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "keyhook/hotkey_manager.h"
#include "platform/linux/keys/x11_event_source.h"
#include "tests/keyhook/sentinel_events.h"
#include "tests/support/x11_focus_client.h"
#include "tests/support/xvfb_session.h"

namespace parlen::platform::linux_x11 {
namespace {

using namespace std::chrono_literals;
using keyhook::HotkeyEvent;
using keyhook::HotkeyId;
using keyhook::HotkeyState;
using testing_support::X11FocusClient;
using testing_support::XTestKeyboard;
using testing_support::XvfbSession;

class X11HotkeyTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb = new XvfbSession(); }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(xvfb->ok()) << xvfb->error();
    auto created = keyhook::HotkeyManager::create(x11_event_source_factory());
    ASSERT_TRUE(created) << created.error().message();
    manager = std::move(created).value();
    sentinel = register_text("f12");
    client = std::make_unique<X11FocusClient>();
    ASSERT_TRUE(client->ok());
    ASSERT_TRUE(keyboard.ok());
  }

  HotkeyId register_text(std::string_view text) {
    auto id = manager->register_hotkey(*keyhook::parse_hotkey(text));
    EXPECT_TRUE(id) << id.error().message();
    return *id;
  }

  // The hotkey events the script produced. A tap of the sentinel hotkey follows the script
  // through the server and the hook, and a plain key follows it to the focused client, so
  // once both have arrived everything before them has been seen by both.
  std::vector<HotkeyEvent> events_until_marker() {
    keyboard.tap(XK_F12);
    keyboard.tap(XK_z);
    EXPECT_TRUE(client->wait_for_press(XK_z));
    return keyhook::hotkey_test::events_before_sentinel(*manager, sentinel);
  }

  bool client_saw_press(unsigned long keysym) {
    for (const auto& key : client->keys())
      if (key.press && key.keysym == keysym) return true;
    return false;
  }

  static XvfbSession* xvfb;
  std::unique_ptr<keyhook::HotkeyManager> manager;
  HotkeyId sentinel;
  std::unique_ptr<X11FocusClient> client;
  XTestKeyboard keyboard;
};
XvfbSession* X11HotkeyTest::xvfb = nullptr;

TEST_F(X11HotkeyTest, OneHoldGivesOnePressAndOneReleaseAndTheClientNeverSeesTheKey) {
  HotkeyId id = register_text("option+space");
  keyboard.key(XK_Alt_L, true);
  keyboard.key(XK_space, true);
  keyboard.key(XK_space, false);
  keyboard.key(XK_Alt_L, false);
  auto events = events_until_marker();
  EXPECT_EQ(events, (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}, {id, HotkeyState::Released}}));
  EXPECT_FALSE(client_saw_press(XK_space));
  EXPECT_TRUE(client_saw_press(XK_Alt_L)) << "the modifier itself still reaches the client";
}

TEST_F(X11HotkeyTest, HoldingWithAutoRepeatStillGivesOnePress) {
  HotkeyId id = register_text("option+space");
  keyboard.key(XK_Alt_L, true);
  keyboard.key(XK_space, true);
  std::this_thread::sleep_for(1500ms);  // past the server's repeat delay
  keyboard.key(XK_space, false);
  keyboard.key(XK_Alt_L, false);
  auto events = events_until_marker();
  EXPECT_EQ(events, (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}, {id, HotkeyState::Released}}));
  EXPECT_FALSE(client_saw_press(XK_space));
}

TEST_F(X11HotkeyTest, UnregisteredCombinationsAndOtherSidesReachTheClient) {
  register_text("option_right+space");
  keyboard.key(XK_Alt_L, true);
  keyboard.tap(XK_space);
  keyboard.key(XK_Alt_L, false);
  EXPECT_TRUE(events_until_marker().empty());
  EXPECT_TRUE(client_saw_press(XK_space)) << "left Alt with Space is not the registered right-side hotkey";

  client->clear();
  keyboard.key(XK_Alt_R, true);
  keyboard.tap(XK_space);
  keyboard.key(XK_Alt_R, false);
  EXPECT_EQ(events_until_marker().size(), 2u);
  EXPECT_FALSE(client_saw_press(XK_space));
}

TEST_F(X11HotkeyTest, LockModifiersDoNotDefeatTheGrab) {
  HotkeyId id = register_text("ctrl+f11");
  keyboard.tap(XK_Num_Lock);
  keyboard.tap(XK_Caps_Lock);
  keyboard.key(XK_Control_L, true);
  keyboard.tap(XK_F11);
  keyboard.key(XK_Control_L, false);
  keyboard.tap(XK_Caps_Lock);
  keyboard.tap(XK_Num_Lock);
  auto events = events_until_marker();
  EXPECT_EQ(events, (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}, {id, HotkeyState::Released}}));
  EXPECT_FALSE(client_saw_press(XK_F11));
}

TEST_F(X11HotkeyTest, AfterUnregisteringTheKeyReachesTheClientAgain) {
  HotkeyId id = register_text("ctrl+b");
  ASSERT_TRUE(manager->unregister(id));
  keyboard.key(XK_Control_L, true);
  keyboard.tap(XK_b);
  keyboard.key(XK_Control_L, false);
  EXPECT_TRUE(events_until_marker().empty());
  EXPECT_TRUE(client_saw_press(XK_b));
}

TEST_F(X11HotkeyTest, AModifierOnlyHotkeyKeepsBackOnlyItsCompletingPress) {
  HotkeyId id = register_text("ctrl+shift");
  keyboard.key(XK_Control_L, true);
  keyboard.key(XK_Shift_L, true);
  keyboard.tap(XK_t);  // typed with both held: reaches the client
  keyboard.key(XK_Shift_L, false);
  keyboard.key(XK_Control_L, false);
  auto events = events_until_marker();
  EXPECT_EQ(events, (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}, {id, HotkeyState::Released}}));
  EXPECT_FALSE(client_saw_press(XK_Shift_L));
  EXPECT_TRUE(client_saw_press(XK_Control_L));
  EXPECT_TRUE(client_saw_press(XK_t));
}

TEST_F(X11HotkeyTest, ListenerSeesKeysWithTheirModifiers) {
  auto listener = keyhook::KeyboardListener::create(x11_event_source_factory());
  ASSERT_TRUE(listener) << listener.error().message();
  keyboard.key(XK_Shift_R, true);
  keyboard.tap(XK_a);
  keyboard.key(XK_Shift_R, false);
  keyboard.button(2, true);
  keyboard.button(2, false);
  ASSERT_TRUE(client->wait_for_press(XK_a));
  std::vector<keyhook::KeyEvent> events;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       events.size() < 6 && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms))
    while (auto event = (*listener)->try_recv()) events.push_back(*event);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0], (keyhook::KeyEvent{keyhook::SHIFT_RIGHT, keyhook::SHIFT_RIGHT, true, std::nullopt}));
  EXPECT_EQ(events[1], (keyhook::KeyEvent{std::nullopt, keyhook::SHIFT_RIGHT, true, keyhook::Key::A}));
  EXPECT_EQ(events[2], (keyhook::KeyEvent{std::nullopt, keyhook::SHIFT_RIGHT, false, keyhook::Key::A}));
  EXPECT_EQ(events[3], (keyhook::KeyEvent{keyhook::SHIFT_RIGHT, {}, false, std::nullopt}));
  EXPECT_EQ(events[4].key, keyhook::Key::MouseMiddle);
  EXPECT_FALSE(events[5].is_key_down);
}

// The record stream still holds the keys recorded up to the moment the source stops; closing
// it reads them, so a listener dropped while keys arrive must not act on them with a
// connection that is already gone.
TEST_F(X11HotkeyTest, ListenerDroppedWhileKeysArriveStopsCleanly) {
  XTestKeyboard typist;
  ASSERT_TRUE(typist.ok());
  std::atomic<bool> typing{true};
  // Paced, so that a busy machine's server still gets to the listeners' record streams.
  std::thread typing_thread([&] {
    while (typing) {
      typist.tap(XK_x);
      std::this_thread::sleep_for(200us);
    }
  });
  int rounds_that_saw_keys = 0;
  for (int round = 0; round < 20; ++round) {
    auto listener = keyhook::KeyboardListener::create(x11_event_source_factory());
    if (!listener) {
      ADD_FAILURE() << listener.error().message();
      break;
    }
    // Dropped once it has seen a key, or after a while: either way with keys still arriving.
    bool seen = false;
    for (auto deadline = std::chrono::steady_clock::now() + 2s;
         !seen && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms))
      seen = (*listener)->try_recv().has_value();
    rounds_that_saw_keys += seen ? 1 : 0;
  }
  EXPECT_GT(rounds_that_saw_keys, 0);
  typing = false;
  typing_thread.join();
}
}  // namespace
}  // namespace parlen::platform::linux_x11

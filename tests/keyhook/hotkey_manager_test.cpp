/*
 * Runs HotkeyManager and KeyboardListener against a scripted event source instead of the system's
 * keyboard. A test registers hotkeys by text, feeds raw events through the Keyboard helper, which
 * adds matching modifier flags, and compares the events the manager sends with an exact list.
 * Matching is asynchronous to the test, so the fixture registers F20 first and taps it last:
 * whatever arrives before that press belongs to the script. Tests that need a result in the middle
 * of a script poll with a deadline instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "keyhook/hotkey_manager.h"
#include "keyhook/scripted_source.h"
#include "tests/keyhook/sentinel_events.h"

namespace parlen::keyhook {
namespace {

using namespace std::chrono_literals;

// A session keyboard with the system's flags kept the way macOS reports them.
class Keyboard {
 public:
  // Shared because its factory is handed to the manager or listener under test while the test goes
  // on feeding events. Scripts also use it directly for events the helpers below don't build, such
  // as clicks.
  std::shared_ptr<ScriptedKeyboard> scripted = ScriptedKeyboard::create();

  // The held set is updated before the flags are computed, so the event carries the state after
  // the change. Letting go of CMD_LEFT while CMD_RIGHT is down still sends kFlagCommand; letting
  // go of the last side sends the flags without it.
  void mod(Modifiers side, bool down) {
    held_ = down ? (held_ | side) : held_.without(side);
    scripted->feed(ScriptedKeyboard::modifier(side, down, flags()));
  }
  // The event takes its flags from the modifiers held at this moment and leaves the held set
  // alone. The result of feed, which tells whether the event was consumed, is dropped here; a test
  // that needs it feeds the scripted keyboard itself.
  void key(Key key, bool down) { scripted->feed(ScriptedKeyboard::key(key, down, flags())); }
  // Lets go of every modifier still held, the way a script's end would.
  void release_all() {
    // The list names single sides because each release has to be an event of its own, with the
    // flags shrinking step by step. Sides that aren't held are skipped, so no stray release is
    // fed.
    for (Modifiers side :
         {CTRL_LEFT, CTRL_RIGHT, SHIFT_LEFT, SHIFT_RIGHT, CMD_LEFT, CMD_RIGHT, OPT_LEFT, OPT_RIGHT, FN})
      if (held_.contains(side)) mod(side, false);
  }
  void tap(Key k) {
    key(k, true);
    key(k, false);
  }

 private:
  // The flags hold one bit per modifier family, not per side: CMD_LEFT, CMD_RIGHT and both
  // together all give just kFlagCommand. That is why intersects is used, for which either side is
  // enough. The side itself travels in the modifier event.
  uint64_t flags() const {
    uint64_t flags = 0;
    if (held_.intersects(CTRL)) flags |= kFlagControl;
    if (held_.intersects(SHIFT)) flags |= kFlagShift;
    if (held_.intersects(CMD)) flags |= kFlagCommand;
    if (held_.intersects(OPT)) flags |= kFlagAlternate;
    if (held_.intersects(FN)) flags |= kFlagSecondaryFn;
    return flags;
  }
  // Kept by side, so that releasing one side doesn't lose the other. Clicks and keys fed straight
  // to the scripted keyboard don't pass through here and must set their own flags.
  Modifiers held_;
};

class HotkeyManagerTest : public testing::Test {
 protected:
  // The sentinel is the first hotkey registered, so it gets id 0, and a test below expects that
  // number in an error text. A failed ASSERT here keeps the test body from running without a
  // manager.
  void SetUp() override {
    auto created = HotkeyManager::create(keyboard.scripted->factory());
    ASSERT_TRUE(created) << created.error().message();
    manager = std::move(created).value();
    sentinel = register_text("f20");
  }

  // Uses EXPECT because the ASSERT macros of gtest work only in functions that return void.
  HotkeyId register_text(std::string_view text) {
    auto hotkey = parse_hotkey(text);
    EXPECT_TRUE(hotkey);
    auto id = manager->register_hotkey(*hotkey);
    EXPECT_TRUE(id) << id.error().message();
    return *id;
  }

  // Everything the manager sent for the events fed so far, after the modifiers still held
  // are let go: a press of the sentinel hotkey follows them through the same queue, so its
  // arrival means they have all been matched.
  std::vector<HotkeyEvent> events_so_far() {
    // The order matters. F20 is registered without modifiers, so one still held would keep it from
    // matching. The releases are fed ahead of the sentinel, so a Released event they cause is part
    // of the result.
    keyboard.release_all();
    keyboard.tap(Key::F20);
    return hotkey_test::events_before_sentinel(*manager, sentinel);
  }

  // Declared before the manager, so it is destroyed after it: the scripted keyboard is still there
  // while the manager stops its source.
  Keyboard keyboard;
  std::unique_ptr<HotkeyManager> manager;
  HotkeyId sentinel;
};

HotkeyEvent pressed(HotkeyId id) {
  return {id, HotkeyState::Pressed};
}
HotkeyEvent released(HotkeyId id) {
  return {id, HotkeyState::Released};
}

// Hotkeys are compared in parsed form. The error names the hotkey by its display form, F20 rather
// than the typed f20, together with the id that already holds it. The generic and the left-sided
// cmd+space can both be registered, although a left cmd press satisfies either.
TEST_F(HotkeyManagerTest, RefusesTheSameHotkeyTwice) {
  auto again = manager->register_hotkey(*parse_hotkey("f20"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Hotkey already registered: F20 (id: HotkeyId(0))");
  EXPECT_TRUE(manager->register_hotkey(*parse_hotkey("cmd+space")));
  EXPECT_TRUE(manager->register_hotkey(*parse_hotkey("command_left+space")))
      << "sides make a different hotkey";
}

// The expected text is built from the id that registration returned, so the test doesn't depend on
// how ids are numbered.
TEST_F(HotkeyManagerTest, UnregisterTwiceFailsTheSecondTime) {
  HotkeyId id = register_text("cmd+a");
  EXPECT_TRUE(manager->unregister(id));
  auto second = manager->unregister(id);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, HotkeyErrorKind::HotkeyNotFound);
  EXPECT_EQ(second.error().message(), "Hotkey with id " + to_string(id) + " not found");
}

// Five key-down events without a key-up stand for a key held long enough to repeat. The first one
// fires and the other four must add nothing. The key-up gives the one Released, and letting go of
// cmd afterwards must not give a second.
TEST_F(HotkeyManagerTest, AutoRepeatGivesOnePressAndOneRelease) {
  HotkeyId id = register_text("cmd+space");
  keyboard.mod(CMD_LEFT, true);
  for (int i = 0; i < 5; ++i) keyboard.key(Key::Space, true);
  keyboard.key(Key::Space, false);
  keyboard.mod(CMD_LEFT, false);
  EXPECT_EQ(events_so_far(), (std::vector<HotkeyEvent>{pressed(id), released(id)}));
}

// One script and the states it must produce. The name becomes part of the gtest test name, so it
// must be unique and made of letters, digits or underscores.
struct ScriptCase {
  std::string name;
  std::string hotkey;
  // Runs once the hotkey is registered. It may leave modifiers down, since they are let go before
  // the results are collected.
  std::function<void(Keyboard&)> script;
  // States only, because the id isn't known until the test registers the hotkey. An empty list
  // means that nothing at all may arrive before the sentinel.
  std::vector<HotkeyState> expected;
};

class HotkeyScripts : public HotkeyManagerTest, public testing::WithParamInterface<ScriptCase> {};

// The whole list is compared, so a missing, extra or misplaced event fails the case.
TEST_P(HotkeyScripts, FireAsTheMatchingRulesSay) {
  HotkeyId id = register_text(GetParam().hotkey);
  GetParam().script(keyboard);
  std::vector<HotkeyEvent> expected;
  for (HotkeyState state : GetParam().expected) expected.push_back({id, state});
  EXPECT_EQ(events_so_far(), expected);
}

using HS = HotkeyState;
INSTANTIATE_TEST_SUITE_P(Matching, HotkeyScripts,
                         testing::Values(ScriptCase{"ExtraModifierPrevents",
                                                    "cmd+space",
                                                    [](Keyboard& k) {
                                                      // Cmd and shift are held but only cmd is required,
                                                      // so the press of space doesn't match. Both stay
                                                      // down at the end, and releasing them later must not
                                                      // fire the hotkey either.
                                                      k.mod(CMD_LEFT, true);
                                                      k.mod(SHIFT_LEFT, true);
                                                      k.tap(Key::Space);
                                                    },
                                                    {}},
                                         ScriptCase{"ModifierAfterKeyDoesNotFire",
                                                    "cmd+space",
                                                    [](Keyboard& k) {
                                                      // Space goes down with nothing held, which doesn't
                                                      // match. Adding cmd afterwards completes the
                                                      // combination but must not count as a press.
                                                      k.key(Key::Space, true);
                                                      k.mod(CMD_LEFT, true);
                                                      k.key(Key::Space, false);
                                                    },
                                                    {}},
                                         ScriptCase{"FnAloneWithKeysInBetween",
                                                    "fn",
                                                    [](Keyboard& k) {
                                                      // A hotkey made of modifiers alone fires on the
                                                      // modifier itself. Tapping A while fn is held must
                                                      // neither end the press nor start another.
                                                      k.mod(FN, true);
                                                      k.tap(Key::A);
                                                      k.mod(FN, false);
                                                    },
                                                    {HS::Pressed, HS::Released}},
                                         ScriptCase{"ModifierOnlyIgnoresLaterModifiers",
                                                    "ctrl+shift",
                                                    [](Keyboard& k) {
                                                      // Ctrl alone isn't enough; shift completes the set.
                                                      // Cmd going down and up while both are held must not
                                                      // lead to a second Pressed, and the two releases at
                                                      // the end must give one Released between them.
                                                      k.mod(CTRL_LEFT, true);
                                                      k.mod(SHIFT_LEFT, true);
                                                      k.mod(CMD_LEFT, true);
                                                      k.mod(CMD_LEFT, false);
                                                      k.mod(SHIFT_LEFT, false);
                                                      k.mod(CTRL_LEFT, false);
                                                    },
                                                    {HS::Pressed, HS::Released}},
                                         ScriptCase{"ReleaseByModifierBeforeKey",
                                                    "cmd+a",
                                                    [](Keyboard& k) {
                                                      // Cmd goes up while A is still down, which already
                                                      // breaks the combination. The later key-up of A must
                                                      // not add a second Released.
                                                      k.mod(CMD_LEFT, true);
                                                      k.key(Key::A, true);
                                                      k.mod(CMD_LEFT, false);
                                                      k.key(Key::A, false);
                                                    },
                                                    {HS::Pressed, HS::Released}},
                                         ScriptCase{"RightSideOnlyIgnoresLeft",
                                                    "command_right+a",
                                                    [](Keyboard& k) {
                                                      // The same tap is made twice, first with the left
                                                      // cmd and then with the right. Only the second
                                                      // satisfies command_right, so one pair is expected
                                                      // rather than two.
                                                      k.mod(CMD_LEFT, true);
                                                      k.tap(Key::A);
                                                      k.mod(CMD_LEFT, false);
                                                      k.mod(CMD_RIGHT, true);
                                                      k.tap(Key::A);
                                                      k.mod(CMD_RIGHT, false);
                                                    },
                                                    {HS::Pressed, HS::Released}},
                                         ScriptCase{"ModifiedClickFires",
                                                    "cmd+mouseleft",
                                                    [](Keyboard& k) {
                                                      k.mod(CMD_LEFT, true);
                                                      RawEvent down;
                                                      down.type = RawEventType::LeftMouseDown;
                                                      // Set by hand because this event goes straight to
                                                      // the scripted keyboard and bypasses the flags the
                                                      // helper would add. The same object is fed again as
                                                      // the button-up, so it keeps the flag.
                                                      down.flags = kFlagCommand;
                                                      k.scripted->feed(down);
                                                      down.type = RawEventType::LeftMouseUp;
                                                      k.scripted->feed(down);
                                                      k.mod(CMD_LEFT, false);
                                                    },
                                                    {HS::Pressed, HS::Released}},
                                         ScriptCase{"PlainClickNeverFires",
                                                    "mouseleft",
                                                    [](Keyboard& k) {
                                                      // The hotkey registers without an error, yet a left
                                                      // click with no modifier gives no event.
                                                      RawEvent down;
                                                      down.type = RawEventType::LeftMouseDown;
                                                      k.scripted->feed(down);
                                                      down.type = RawEventType::LeftMouseUp;
                                                      k.scripted->feed(down);
                                                    },
                                                    {}},
                                         ScriptCase{"MiddleClickAlwaysFires",
                                                    "mousemiddle",
                                                    [](Keyboard& k) {
                                                      RawEvent down;
                                                      down.type = RawEventType::OtherMouseDown;
                                                      // The middle button has no event type of its own: it
                                                      // comes as an OtherMouse event and is told apart by
                                                      // this number. Unlike the left button, it fires
                                                      // without a modifier.
                                                      down.button = 2;
                                                      k.scripted->feed(down);
                                                      down.type = RawEventType::OtherMouseUp;
                                                      k.scripted->feed(down);
                                                    },
                                                    {HS::Pressed, HS::Released}}),
                         [](const testing::TestParamInfo<ScriptCase>& instance) {
                           return instance.param.name;
                         });

// One key press matches both the generic and the left-sided hotkey, and each must get its own
// Pressed and Released, four events in all.
TEST_F(HotkeyManagerTest, TwoHotkeysFireFromOneEvent) {
  HotkeyId generic = register_text("cmd+a");
  HotkeyId left = register_text("command_left+a");
  keyboard.mod(CMD_LEFT, true);
  keyboard.tap(Key::A);
  keyboard.mod(CMD_LEFT, false);
  auto events = events_so_far();
  // Must be an ASSERT, since the next line takes the first two elements.
  ASSERT_EQ(events.size(), 4u);
  std::vector<HotkeyEvent> presses(events.begin(), events.begin() + 2);
  // Counted rather than compared as a list, because the order of the two presses isn't part of the
  // rule.
  EXPECT_TRUE(std::ranges::count(presses, pressed(generic)) == 1 &&
              std::ranges::count(presses, pressed(left)) == 1);
}

TEST_F(HotkeyManagerTest, UnregisteredWhileHeldGetsNoRelease) {
  HotkeyId id = register_text("cmd+space");
  keyboard.mod(CMD_LEFT, true);
  keyboard.key(Key::Space, true);
  std::optional<HotkeyEvent> first;
  // Waits until the press has really been matched. If unregister came first, there would be no
  // press to leave open and the test would prove nothing. After 10 s the optional is still empty
  // and the comparison below fails.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !first && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms))
    first = manager->try_recv();
  EXPECT_EQ(first, pressed(id));
  ASSERT_TRUE(manager->unregister(id));
  keyboard.key(Key::Space, false);
  keyboard.mod(CMD_LEFT, false);
  // Neither the key-up nor the cmd release may report an id that is no longer registered.
  EXPECT_TRUE(events_so_far().empty());
}

TEST_F(HotkeyManagerTest, RegisteredHotkeysAreConsumedAndUnregisteredOnesAreNot) {
  HotkeyId id = register_text("cmd+space");
  keyboard.mod(CMD_LEFT, true);
  // Fed directly because the return value matters here: true means the event was consumed. Both
  // the key-down and the key-up must be, and the flag is passed by hand to agree with the cmd held
  // above.
  EXPECT_TRUE(keyboard.scripted->feed(ScriptedKeyboard::key(Key::Space, true, kFlagCommand)));
  EXPECT_TRUE(keyboard.scripted->feed(ScriptedKeyboard::key(Key::Space, false, kFlagCommand)));
  ASSERT_TRUE(manager->unregister(id));
  EXPECT_FALSE(keyboard.scripted->feed(ScriptedKeyboard::key(Key::Space, true, kFlagCommand)));
  keyboard.mod(CMD_LEFT, false);
  // Only the sentinel is left after the unregister, so cmd+space must be gone from the list the
  // source consults.
  auto consumed = keyboard.scripted->consumed();
  EXPECT_EQ(consumed, (std::vector<Hotkey>{{{}, Key::F20}})) << "the source is told what to consume";
}

// The count is read right after the reset without waiting, so the destructor must have stopped the
// source by the time it returns.
TEST_F(HotkeyManagerTest, DestroyingStopsTheTap) {
  EXPECT_EQ(keyboard.scripted->running_sources(), 1u);
  manager.reset();
  EXPECT_EQ(keyboard.scripted->running_sources(), 0u);
}

TEST_F(HotkeyManagerTest, AnEndedSourceEndsTheEventsButNotRegistration) {
  keyboard.scripted->end_all();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Drains whatever is left and stops at the first empty result; the deadline bounds the loop if
  // events kept coming.
  while (std::chrono::steady_clock::now() < deadline && manager->try_recv()) {
  }
  // Registration doesn't depend on a running source: it still succeeds, but no event follows.
  EXPECT_TRUE(manager->register_hotkey(*parse_hotkey("cmd+b")));
  EXPECT_FALSE(manager->try_recv());
}

// Doesn't use the fixture, whose SetUp requires a successful start. The failure is set before
// create, because create is what starts the source. Its detail comes back behind the fixed text of
// its kind, and no source may be left running.
TEST(HotkeyManagerStart, ReportsTheSourcesFailure) {
  auto keyboard = ScriptedKeyboard::create();
  keyboard->fail_next_start(hotkey_error(HotkeyErrorKind::EventTapCreation, "no display"));
  auto manager = HotkeyManager::create(keyboard->factory());
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().message(), "Failed to create event tap: no display");
  EXPECT_EQ(keyboard->running_sources(), 0u);
}

// Each listener gets its own source from the shared factory and its own queue, so reading from one
// takes nothing from the other. Feed returns false because listeners consume nothing.
TEST(KeyboardListenerTest, TwoListenersEachSeeEveryEvent) {
  auto keyboard = ScriptedKeyboard::create();
  auto first = KeyboardListener::create(keyboard->factory());
  auto second = KeyboardListener::create(keyboard->factory());
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(keyboard->feed(ScriptedKeyboard::key(Key::Q, true)));
  for (auto* listener : {first->get(), second->get()}) {
    // There is no wait here, so the test relies on the event being queued by the time feed
    // returns.
    auto event = listener->try_recv();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->key, Key::Q);
    EXPECT_FALSE(listener->try_recv());
  }
}

}  // namespace
}  // namespace parlen::keyhook

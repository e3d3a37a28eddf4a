/*
 * Feeds hand-built raw events into a TapCore and checks its two outputs: the result of
 * on_raw_event, true when the event is to be swallowed, and the KeyEvents it puts in the channel.
 * The fixture shares the channel and the blocking set with its tap, so a test can add hotkeys
 * after the tap is built and read the reports directly. The tap remembers modifier sides from one
 * event to the next, so the order of calls matters within a test. The last two tests do without
 * the fixture.
 */
#include <gtest/gtest.h>

#include "keyhook/tap_core.h"

namespace parlen::keyhook {
namespace {

// Drives a tap the way the system does: raw events with the flags the session reports.
class TapCoreTest : public testing::Test {
 protected:
  std::shared_ptr<EventChannel<KeyEvent>> events = std::make_shared<EventChannel<KeyEvent>>();
  std::shared_ptr<BlockingSet> blocking = std::make_shared<BlockingSet>();
  // Declared after the channel and the set because members are initialised in declaration order
  // and the tap is built from both.
  TapCore tap{events, blocking};

  // A flags-changed event of a modifier key without direction, as macOS sends it.
  bool toggle(Modifiers side, uint64_t flags) {
    // modifier_down stays unset, so the tap has to infer press or release from the sides it
    // already tracks.
    RawEvent event;
    event.type = RawEventType::FlagsChanged;
    event.modifier = side;
    event.flags = flags;
    return tap.on_raw_event(event);
  }
  bool key(Key key, bool down, uint64_t flags) {
    RawEvent event;
    event.type = down ? RawEventType::KeyDown : RawEventType::KeyUp;
    event.key = key;
    event.flags = flags;
    return tap.on_raw_event(event);
  }
  bool mouse(RawEventType type, uint64_t flags, int64_t button = 0) {
    RawEvent event;
    event.type = type;
    event.flags = flags;
    event.button = button;
    return tap.on_raw_event(event);
  }
  std::vector<KeyEvent> drain() {
    // Empties the channel, so a later call returns only what came after this one. Tests also call
    // it bare to discard the events of their set-up.
    std::vector<KeyEvent> out;
    while (auto event = events->try_recv()) out.push_back(*event);
    return out;
  }
};

TEST_F(TapCoreTest, TracksSidesOfModifierPresses) {
  toggle(CMD_RIGHT, kFlagCommand);
  toggle(CMD_LEFT, kFlagCommand);
  // The Command flag is still set because the right key is down, so the flags alone cannot show
  // that the left key went up. The tap reads a second event for a side it already tracks as the
  // release.
  toggle(CMD_LEFT, kFlagCommand);
  EXPECT_EQ(drain(), (std::vector<KeyEvent>{{CMD_RIGHT, CMD_RIGHT, true, std::nullopt},
                                            {CMD_LEFT, CMD_RIGHT | CMD_LEFT, true, std::nullopt},
                                            {CMD_LEFT, CMD_RIGHT, false, std::nullopt}}));
}

TEST_F(TapCoreTest, ResyncDropsStaleSidesAndTakesLeftForUnknownOnes) {
  toggle(CTRL_RIGHT, kFlagControl);  // its release is never seen
  drain();
  // The flags name Shift but not Control: the tracked right Control is dropped, and Shift, whose
  // side was never seen, is entered as left.
  key(Key::A, true, kFlagShift);  // Shift held from before the tap started; Control gone
  EXPECT_EQ(drain(), (std::vector<KeyEvent>{{std::nullopt, SHIFT_LEFT, true, Key::A}}));
  EXPECT_EQ(tap.tracked_modifiers(), SHIFT_LEFT);
}

TEST_F(TapCoreTest, ResyncKeepsAKnownSide) {
  toggle(SHIFT_RIGHT, kFlagShift);
  drain();
  // The flag does not say which side is held. The tracked right side agrees with it, so it must
  // survive instead of becoming the default left.
  key(Key::B, true, kFlagShift);
  EXPECT_EQ(drain().at(0).modifiers, SHIFT_RIGHT);
}

TEST_F(TapCoreTest, TapDisabledResyncsFromSessionFlagsAndSendsNothing) {
  toggle(OPT_LEFT, kFlagAlternate);
  drain();
  RawEvent disabled;
  disabled.type = RawEventType::TapDisabled;
  // Option is missing from these flags and Command is new, so the tracked set changes from
  // OPT_LEFT to CMD_LEFT without a KeyEvent.
  disabled.flags = kFlagCommand;
  EXPECT_FALSE(tap.on_raw_event(disabled));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(tap.tracked_modifiers(), CMD_LEFT);
}

TEST_F(TapCoreTest, FnComesFromTheEventsFlags) {
  key(Key::A, true, kFlagSecondaryFn);
  EXPECT_EQ(drain().at(0).modifiers, FN);
}

TEST_F(TapCoreTest, MouseButtonsFollowTheReportingRules) {
  mouse(RawEventType::LeftMouseDown, 0);
  mouse(RawEventType::LeftMouseUp, 0);
  EXPECT_TRUE(drain().empty()) << "a plain click is not reported";

  // No modifier event came first: Command is known only from the flags, hence the left side in the
  // reports.
  mouse(RawEventType::LeftMouseDown, kFlagCommand);
  mouse(RawEventType::LeftMouseUp, kFlagCommand);
  EXPECT_EQ(drain(), (std::vector<KeyEvent>{{std::nullopt, CMD_LEFT, true, Key::MouseLeft},
                                            {std::nullopt, CMD_LEFT, false, Key::MouseLeft}}));

  struct Case {
    int64_t button;
    std::optional<Key> key;
  };
  // Unlike a left click, these buttons are reported with no modifier held. Numbers 2 to 4 have a
  // key; 5 and 9 have none and send nothing.
  const Case cases[] = {
      {2, Key::MouseMiddle}, {3, Key::MouseX1}, {4, Key::MouseX2}, {5, std::nullopt}, {9, std::nullopt}};
  for (const Case& c : cases) {
    mouse(RawEventType::OtherMouseDown, 0, c.button);
    auto sent = drain();
    if (!c.key) {
      EXPECT_TRUE(sent.empty()) << c.button;
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].key, c.key);
    }
  }
}

TEST_F(TapCoreTest, SwallowsBothHalvesOfABlockedHotkeyButNotItsModifiers) {
  blocking->insert({CMD, Key::Space});
  EXPECT_FALSE(toggle(CMD_LEFT, kFlagCommand));
  EXPECT_TRUE(key(Key::Space, true, kFlagCommand));
  EXPECT_TRUE(key(Key::Space, false, kFlagCommand));
  EXPECT_FALSE(toggle(CMD_LEFT, 0));
  // The four are Command down, Space down, Space up and Command up.
  EXPECT_EQ(drain().size(), 4u) << "swallowed events are still reported";
}

TEST_F(TapCoreTest, KeyUpAfterTheModifierWasReleasedPassesOn) {
  blocking->insert({CMD, Key::Space});
  toggle(CMD_LEFT, kFlagCommand);
  EXPECT_TRUE(key(Key::Space, true, kFlagCommand));
  toggle(CMD_LEFT, 0);
  // The match uses the modifiers held at this moment, not those of the press: with Command gone,
  // the release is no longer Command+Space.
  EXPECT_FALSE(key(Key::Space, false, 0));
}

TEST_F(TapCoreTest, SwallowsOnlyThePressOfAModifierOnlyHotkey) {
  blocking->insert({FN, std::nullopt});
  EXPECT_TRUE(toggle(FN, kFlagSecondaryFn));
  // After the release no modifier is left, so the event does not match the blocked FN.
  EXPECT_FALSE(toggle(FN, 0));
}

TEST_F(TapCoreTest, SideSpecificBlockingMatchesOnlyThatSide) {
  blocking->insert({CMD_RIGHT, Key::A});
  toggle(CMD_LEFT, kFlagCommand);
  EXPECT_FALSE(key(Key::A, true, kFlagCommand));
  // Left Command is still down here, so the hotkey matches as soon as its own side is held, even
  // with the other side held too.
  toggle(CMD_RIGHT, kFlagCommand);
  EXPECT_TRUE(key(Key::A, true, kFlagCommand));
}

TEST_F(TapCoreTest, CapsLockReportsItsLockState) {
  RawEvent caps;
  caps.type = RawEventType::FlagsChanged;
  caps.key = Key::CapsLock;
  // The lock flag gives the direction: set is reported as key down, clear as key up.
  caps.flags = kFlagAlphaShift;
  tap.on_raw_event(caps);
  caps.flags = 0;
  tap.on_raw_event(caps);
  auto sent = drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].is_key_down);
  EXPECT_FALSE(sent[1].is_key_down);
  EXPECT_EQ(sent[1].key, Key::CapsLock);
}

TEST_F(TapCoreTest, KeyCodesWithoutAKeyPassUnreported) {
  RawEvent unknown;
  unknown.type = RawEventType::KeyDown;
  EXPECT_FALSE(tap.on_raw_event(unknown));
  EXPECT_TRUE(drain().empty());
}

TEST_F(TapCoreTest, DirectionFromTheSourceWinsOverToggling) {
  RawEvent press;
  press.type = RawEventType::FlagsChanged;
  press.modifier = SHIFT_LEFT;
  press.modifier_down = true;
  press.flags = kFlagShift;
  tap.on_raw_event(press);
  // Without modifier_down this second event for a tracked side would count as a release.
  tap.on_raw_event(press);  // a repeated press stays a press
  auto sent = drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].is_key_down);
  EXPECT_EQ(sent[1].modifiers, SHIFT_LEFT);
}

TEST(TapCoreListener, WithoutABlockingSetNothingIsSwallowed) {
  auto events = std::make_shared<EventChannel<KeyEvent>>();
  // With a null set the press must still be reported, only never swallowed.
  TapCore tap(events, nullptr);
  RawEvent space;
  space.type = RawEventType::KeyDown;
  space.key = Key::Space;
  EXPECT_FALSE(tap.on_raw_event(space));
  EXPECT_TRUE(events->try_recv());
}

TEST(ModifierKeyCodes, MapToTheirSideBits) {
  EXPECT_EQ(modifier_for_keycode(54), CMD_RIGHT);
  EXPECT_EQ(modifier_for_keycode(55), CMD_LEFT);
  EXPECT_EQ(modifier_for_keycode(63), FN);
  EXPECT_EQ(modifier_for_keycode(57), std::nullopt);
}

}  // namespace
}  // namespace parlen::keyhook

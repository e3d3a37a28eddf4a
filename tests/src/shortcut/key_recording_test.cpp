/*
 * Covers recording a new shortcut: the bindings are suspended, a listener forwards key events to
 * the interface as quiro-keys-event, and stopping puts the bindings back. Each refused or failed
 * start must leave the bindings as they were, which the tests read from the number of hotkeys the
 * scripted keyboard consumes. The payload format has its own table test, which needs no
 * application. Forwarding happens on a separate loop, so events are awaited rather than read at
 * once.
 */
#include "src/shortcut/key_recording.h"

#include "platform/fake/secure_input/scripted_secure_input.h"
#include "src/secure_input/secure_input_state.h"
#include "src/shortcut/quiro_keys.h"
#include "tests/src/shortcut/shortcut_fixture.h"

namespace parlen::testing_shortcut {
namespace {

using keyhook::KeyEvent;
using keyhook::ScriptedKeyboard;

TEST(QuiroKeysEventPayload, NamesFamiliesHeldOnBothSidesAndTheBindingText) {
  struct Case {
    KeyEvent event;
    std::string json;
  };
  // Each event lists the modifier that changed, the modifiers held, down or up, and the key. A
  // modifier held on one side only is missing from "modifiers" but named in the text: CTRL with
  // OPT_RIGHT and the left arrow gives ["ctrl"] and "ctrl+option_right+left". The text follows
  // what is held, so releasing the last modifier gives an empty string.
  const Case cases[] = {
      {{keyhook::CMD_LEFT, keyhook::CMD_LEFT, true, std::nullopt},
       R"({"modifiers":[],"key":null,"is_key_down":true,"hotkey_string":"command_left"})"},
      {{std::nullopt, keyhook::CMD_LEFT, true, keyhook::Key::Space},
       R"({"modifiers":[],"key":"space","is_key_down":true,"hotkey_string":"command_left+space"})"},
      {{keyhook::CMD_LEFT, {}, false, std::nullopt},
       R"({"modifiers":[],"key":null,"is_key_down":false,"hotkey_string":""})"},
      {{std::nullopt, keyhook::CMD, true, keyhook::Key::A},
       R"({"modifiers":["command"],"key":"a","is_key_down":true,"hotkey_string":"command+a"})"},
      {{keyhook::FN, keyhook::FN, true, std::nullopt},
       R"({"modifiers":["fn"],"key":null,"is_key_down":true,"hotkey_string":"fn"})"},
      {{std::nullopt, keyhook::CTRL | keyhook::OPT_RIGHT, true, keyhook::Key::LeftArrow},
       R"({"modifiers":["ctrl"],"key":"left","is_key_down":true,"hotkey_string":"ctrl+option_right+left"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(quiro_keys_event_payload(c.event).dump(), c.json);
}

class KeyRecordingTest : public ShortcutFixture {
 protected:
  void SetUp() override {
    ShortcutFixture::SetUp();
    app_->manage(secure_);
    app_->manage<platform::secure_input::SecureInputProbe>(probe_);
    // Registers the dictation binding, the single consumed hotkey that the tests below count. It
    // comes after the secure input state and probe are in place.
    ASSERT_TRUE(init_quiro_keys_shortcuts(*app_));
  }
  std::shared_ptr<SecureInputState> secure_ = std::make_shared<SecureInputState>();
  std::shared_ptr<platform::secure_input::ScriptedSecureInput> probe_ =
      std::make_shared<platform::secure_input::ScriptedSecureInput>();
};

TEST_F(KeyRecordingTest, ForwardsEveryKeyWhileTheBindingsAreSuspended) {
  ASSERT_TRUE(start_shortcut_recording(*app_, "transcribe"));
  EXPECT_TRUE(keyboard_->consumed().empty()) << "bindings suspended";
  keyboard_->feed(ScriptedKeyboard::modifier(keyhook::CMD_LEFT, true, keyhook::kFlagCommand));
  EXPECT_FALSE(keyboard_->feed(ScriptedKeyboard::key(keyhook::Key::Space, true, keyhook::kFlagCommand)))
      << "the listener consumes nothing";
  // One event for the Command press and one for Space; the second names both keys.
  ASSERT_TRUE(eventually([&] { return app_->events_named("quiro-keys-event").size() == 2; }));
  EXPECT_EQ(app_->events_named("quiro-keys-event")[1].payload["hotkey_string"], "command_left+space");

  Status again = start_shortcut_recording(*app_, "transcribe");
  EXPECT_EQ(again.error(), "Already recording");
  EXPECT_TRUE(keyboard_->consumed().empty()) << "the running recording keeps the bindings suspended";

  ASSERT_TRUE(stop_shortcut_recording(*app_));
  EXPECT_EQ(keyboard_->consumed().size(), 1u) << "bindings back";
  // A second round shows that stopping leaves the state ready for another recording.
  ASSERT_TRUE(start_shortcut_recording(*app_, "transcribe"));
  ASSERT_TRUE(stop_shortcut_recording(*app_));
}

// The application may end while a shortcut is being recorded, and something else (a command
// running at that moment) may still hold the recording's state, which keeps the loop's flag up:
// the handle waits for the loop, which reads the state through it. The pause gives a loop left
// running (it polls every 10 ms) time to reach the freed handle.
TEST_F(KeyRecordingTest, TheApplicationWaitsForARecordingLoopStillRunning) {
  ASSERT_TRUE(start_shortcut_recording(*app_, "transcribe"));
  // A second owner keeps the state alive after the application has let go of it.
  std::shared_ptr<QuiroKeysState> held = quiro_keys_state(*app_);
  TearDown();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The flag is still up, so the loop did not end because someone cleared it.
  EXPECT_TRUE(held->recording_active);
  held.reset();
  // Builds the application again, because the test framework calls TearDown once more after the
  // body.
  SetUp();
}

TEST_F(KeyRecordingTest, SecureInputRefusesAndWarnsOnlyOnce) {
  probe_->set(true);
  for (int i = 0; i < 2; ++i) {
    Status refused = start_shortcut_recording(*app_, "transcribe");
    EXPECT_EQ(refused.error(), "secure-input-active");
  }
  EXPECT_TRUE(secure_->recorder_blocked);
  // Two refusals, one event: the second attempt finds the block already reported.
  EXPECT_EQ(app_->events_named("secure-input-changed").size(), 1u);
  EXPECT_EQ(keyboard_->consumed().size(), 1u) << "bindings untouched";
}

TEST_F(KeyRecordingTest, OnlyTheOwnHookRecords) {
  change([](AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::ShellService; });
  EXPECT_EQ(start_shortcut_recording(*app_, "transcribe").error(),
            "quiro-keys is not the active keyboard implementation");
}

TEST_F(KeyRecordingTest, AListenerThatCannotStartPutsTheBindingsBack) {
  // The hook itself started in SetUp, so the next start to fail is the recording's listener, after
  // the bindings were suspended.
  keyboard_->fail_next_start(keyhook::hotkey_error(keyhook::HotkeyErrorKind::EventTapCreation, "gone"));
  Status failed = start_shortcut_recording(*app_, "transcribe");
  EXPECT_EQ(failed.error(), "Failed to create keyboard listener: Failed to create event tap: gone");
  EXPECT_EQ(keyboard_->consumed().size(), 1u);
}

}  // namespace
}  // namespace parlen::testing_shortcut

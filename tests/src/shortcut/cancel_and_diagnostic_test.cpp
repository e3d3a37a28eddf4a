/*
 * Exercises the Escape binding that is held for the length of a recording, and the diagnostic that
 * listens to the keyboard for a few seconds and counts what it sees. The tests feed a scripted
 * keyboard and inspect which keys it consumes, or look at the shell service's registrations when
 * that back end is selected. Handing the binding over and taking it back finish in the background,
 * so key checks poll with eventually. A diagnostic run blocks its caller, so the test that counts
 * events types from a second thread.
 */
#include "platform/fake/secure_input/scripted_secure_input.h"
#include "src/secure_input/keyboard_diagnostic.h"
#include "src/secure_input/secure_input_state.h"
#include "src/shortcut/cancel_shortcut.h"
#include "src/shortcut/quiro_keys.h"
#include "tests/src/shortcut/shortcut_fixture.h"

namespace parlen::testing_shortcut {
namespace {

using keyhook::Hotkey;
using keyhook::Key;
using keyhook::ScriptedKeyboard;

class CancelShortcutTest : public ShortcutFixture {
 protected:
  // Matches Escape with no modifiers. The list is kept in a local so that both iterators come from
  // the same snapshot.
  bool consumes_escape() {
    auto consumed = keyboard_->consumed();
    return std::find(consumed.begin(), consumed.end(), Hotkey{{}, Key::Escape}) != consumed.end();
  }
  std::shared_ptr<SecureInputState> secure_ = std::make_shared<SecureInputState>();
};

TEST_F(CancelShortcutTest, TheOwnHookHoldsEscapeOnlyWhileARecordingRuns) {
  app_->manage(secure_);
  ASSERT_TRUE(init_quiro_keys_shortcuts(*app_));
  EXPECT_FALSE(consumes_escape());
  hand_over_cancel_shortcut_on_start(*app_);
  // The flag is already set when the call returns, while the key itself is registered a little
  // later; hence a direct check here and a polled one below.
  EXPECT_TRUE(secure_->cancel_binding_active);
  EXPECT_TRUE(eventually([&] { return consumes_escape(); }));
  take_back_cancel_shortcut(*app_);
  EXPECT_FALSE(secure_->cancel_binding_active);
  EXPECT_TRUE(eventually([&] { return !consumes_escape(); }));
}

TEST_F(CancelShortcutTest, TheShellServiceHoldsItWhenSelected) {
  change([](AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::ShellService; });
  hand_over_cancel_shortcut_on_start(*app_);
  EXPECT_TRUE(eventually([&] { return service_->registered() == std::vector<std::string>{"Escape"}; }));
  take_back_cancel_shortcut(*app_);
  EXPECT_TRUE(eventually([&] { return service_->registered().empty(); }));
}

TEST_F(CancelShortcutTest, ACancelOnTheDictationKeysIsRefusedAndTheDictationKeepsItsKeys) {
  change([](AppSettings& s) {
    s.bindings["transcribe"].current_binding = "option+space";
    s.bindings["cancel"].current_binding = "option+space";
  });
  // The order decides the outcome: the dictation takes option+space first, so the cancel binding
  // finds the keys already held.
  ASSERT_TRUE(init_quiro_keys_shortcuts(*app_));
  hand_over_cancel_shortcut_on_start(*app_);
  keyboard_->feed(ScriptedKeyboard::modifier(keyhook::OPT_LEFT, true, keyhook::kFlagAlternate));
  keyboard_->feed(ScriptedKeyboard::key(Key::Space, true, keyhook::kFlagAlternate));
  ASSERT_TRUE(eventually([&] { return !recorded().empty(); }));
  EXPECT_EQ(recorded()[0].binding_id, "transcribe");
}

TEST(KeyboardDiagnosticDuration, IsClampedToThreeToThirtySeconds) {
  struct Case {
    std::optional<uint32_t> given;
    uint32_t seconds;
  };
  // No value gives the default of 10; 0 and 2 are raised to 3; 31 and the largest 32-bit value
  // come down to 30.
  const Case cases[] = {{std::nullopt, 10}, {0, 3}, {2, 3}, {3, 3}, {30, 30}, {31, 30}, {4294967295u, 30}};
  for (const Case& c : cases) EXPECT_EQ(diagnostic_listen_seconds(c.given), c.seconds);
}

TEST_F(CancelShortcutTest, DiagnosticCountsEventsByKindOnly) {
  std::thread typist([&] {
    // Events fed before the diagnostic listens would not be counted. No hook was started in this
    // test, so the one running source is the diagnostic's own.
    ASSERT_TRUE(eventually([&] { return keyboard_->running_sources() == 1; }));
    keyboard_->feed(ScriptedKeyboard::key(Key::A, true));
    keyboard_->feed(ScriptedKeyboard::key(Key::A, true));  // a repeat
    keyboard_->feed(ScriptedKeyboard::key(Key::A, false));
    keyboard_->feed(ScriptedKeyboard::modifier(keyhook::SHIFT_LEFT, true, keyhook::kFlagShift));
    keyboard_->feed(ScriptedKeyboard::modifier(keyhook::SHIFT_LEFT, false));
    // The mouse button counts once for down and once for up, giving mouse 2. The keys give
    // key_down 2, because the repeat counts, and key_up 1.
    keyhook::RawEvent middle;
    middle.type = keyhook::RawEventType::OtherMouseDown;
    middle.button = 2;
    keyboard_->feed(middle);
    middle.type = keyhook::RawEventType::OtherMouseUp;
    keyboard_->feed(middle);
  });
  auto report = run_keyboard_diagnostic(*app_, 0);
  // Joined before the assertion below, which may leave the test early: destroying a thread that is
  // still joinable ends the process.
  typist.join();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(serialize_keyboard_diagnostic(*report).dump(),
            R"({"secure_input_enabled":false,"culprit_pid":null,"culprit_name":null,"key_down":2,"key_up":1,)"
            R"("flags_changed":2,"mouse":2,"duration_ms":)" +
                std::to_string(report->duration_ms) + "}");
  // The requested 0 seconds was raised to 3, so the run lasts at least 3000 ms.
  EXPECT_GE(report->duration_ms, 3000u);
  EXPECT_EQ(keyboard_->running_sources(), 0u) << "the tap is gone with the run";
}

TEST_F(CancelShortcutTest, DiagnosticWithoutAHookSaysSo) {
  keyboard_->fail_next_start(keyhook::hotkey_error(keyhook::HotkeyErrorKind::EventTapCreation, "no display"));
  EXPECT_EQ(run_keyboard_diagnostic(*app_, 3).error(),
            "Failed to create keyboard listener: Failed to create event tap: no display");
}

// Under Wayland no client sees another's keys and none can hold the whole keyboard: the
// diagnostic says so at once instead of listening to nothing.
TEST_F(CancelShortcutTest, DiagnosticWhereSecureInputDoesNotApplySaysSo) {
  app_->manage<platform::secure_input::SecureInputProbe>(
      std::make_shared<platform::secure_input::NotApplicableProbe>());
  EXPECT_EQ(
      run_keyboard_diagnostic(*app_, 3).error(),
      "not applicable in a Wayland session: no application sees the keys of another there, and no secure "
      "input exists");
  EXPECT_EQ(keyboard_->running_sources(), 0u);
}

}  // namespace
}  // namespace parlen::testing_shortcut

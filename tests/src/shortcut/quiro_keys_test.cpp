/*
 * Tests the application's own keyboard hook as a shortcut back end: starting it, registering and
 * replacing bindings, suspending them, and falling back to the shell service when it cannot start.
 * Each test stores its settings first and then starts the hook, which registers from them. Results
 * are read from the hotkeys the scripted keyboard consumes, from the events that reach the
 * handler, or from the service's registrations after a fallback.
 */
#include "src/shortcut/quiro_keys.h"

#include "src/shortcut/bindings.h"
#include "src/shortcut/initialize.h"
#include "tests/src/shortcut/shortcut_fixture.h"

namespace parlen::testing_shortcut {
namespace {

using keyhook::Key;
using keyhook::ScriptedKeyboard;

class QuiroKeysTest : public ShortcutFixture {
 protected:
  // The dictation on Option+Space, as an existing user stored it.
  void SetUp() override {
    // The base set-up comes first because change() needs the application it creates.
    ShortcutFixture::SetUp();
    change([](AppSettings& s) { s.bindings["transcribe"].current_binding = "option+space"; });
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The result is
  // null if the start failed, so callers that go on to use it should assert it.
  std::shared_ptr<QuiroKeysState> start() {
    EXPECT_TRUE(init_quiro_keys_shortcuts(*app_));
    return quiro_keys_state(*app_);
  }
  // Feeds only the Option change; the tests send Space themselves. The flags describe the state
  // after the event, hence 0 on release.
  void press_option_space(bool down) {
    keyboard_->feed(ScriptedKeyboard::modifier(keyhook::OPT_LEFT, down, down ? keyhook::kFlagAlternate : 0));
  }
};

TEST_F(QuiroKeysTest, StartUpRegistersOnlyTheDictationBindingAndDeliversItsHold) {
  auto state = start();
  ASSERT_TRUE(state);
  EXPECT_EQ(keyboard_->consumed(), (std::vector<keyhook::Hotkey>{{keyhook::OPT, Key::Space}}));
  press_option_space(true);
  keyboard_->feed(ScriptedKeyboard::key(Key::Space, true, keyhook::kFlagAlternate));
  keyboard_->feed(ScriptedKeyboard::key(Key::Space, true, keyhook::kFlagAlternate));  // auto-repeat
  keyboard_->feed(ScriptedKeyboard::key(Key::Space, false, keyhook::kFlagAlternate));
  // Three Space events give two entries, one press and one release: the auto-repeat is swallowed.
  ASSERT_TRUE(eventually([&] { return recorded().size() == 2; }));
  auto events = recorded();
  EXPECT_EQ(events[0].binding_id, "transcribe");
  EXPECT_EQ(events[0].hotkey, "option+space") << "the stored text, unchanged";
  EXPECT_TRUE(events[0].pressed);
  EXPECT_FALSE(events[1].pressed);
}

TEST_F(QuiroKeysTest, RequestsAnswerWithTheBackEndsTexts) {
  auto state = start();
  ASSERT_TRUE(state);
  struct Case {
    ShortcutBinding binding;
    std::string error;  // empty: success
  };
  // The cases share one state and run in order. The first collides with the dictation binding from
  // the start, which has id 0; the last succeeds and is unregistered below.
  const Case cases[] = {
      {{"cancel", "", "", "", "option+space"},
       "Failed to register hotkey: Hotkey already registered: Opt+Space (id: HotkeyId(0))"},
      {{"x", "", "", "", "cmd+foo"}, "Failed to parse hotkey 'cmd+foo': Unknown key: foo"},
      {{"test", "", "", "", "ctrl+f5"}, ""},
  };
  for (const Case& c : cases) {
    Status result = register_quiro_keys_shortcut(*state, c.binding);
    EXPECT_EQ(result ? std::string() : result.error(), c.error) << c.binding.current_binding;
  }
  // Unregistering an id that was never registered counts as success.
  EXPECT_TRUE(unregister_quiro_keys_shortcut(*state, "never_registered"));
  EXPECT_TRUE(unregister_quiro_keys_shortcut(*state, "test"));
}

TEST_F(QuiroKeysTest, RegisteringABindingAgainReplacesItsKeys) {
  auto state = start();
  ASSERT_TRUE(register_quiro_keys_shortcut(*state, {"transcribe", "", "", "", "ctrl+f5"}));
  // The list holds Ctrl+F5 alone, so the earlier Option+Space was released rather than kept beside
  // it.
  EXPECT_EQ(keyboard_->consumed(), (std::vector<keyhook::Hotkey>{{keyhook::CTRL, Key::F5}}));
  ASSERT_TRUE(unregister_quiro_keys_shortcut(*state, "transcribe"));
  EXPECT_TRUE(keyboard_->consumed().empty());
}

TEST_F(QuiroKeysTest, PostProcessingBindingFollowsItsSetting) {
  change([](AppSettings& s) { s.post_process_enabled = true; });
  start();
  // The dictation and the post-processing binding.
  EXPECT_EQ(keyboard_->consumed().size(), 2u);
}

TEST_F(QuiroKeysTest, AHookThatCannotStartFallsBackToTheShellService) {
  keyboard_->fail_next_start(keyhook::hotkey_error(keyhook::HotkeyErrorKind::EventTapCreation, "no display"));
  Status started = init_quiro_keys_shortcuts(*app_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to create HotkeyManager: Failed to create event tap: no display");
  // A failed start leaves no state behind, so other code can tell from the missing state that the
  // hook is not serving.
  EXPECT_FALSE(quiro_keys_state(*app_));

  // At start, as when the display is not ready yet at login: this run falls back, the stored
  // choice stays for the next start.
  keyboard_->fail_next_start(keyhook::hotkey_error(keyhook::HotkeyErrorKind::EventTapCreation, "no display"));
  initialize_shortcuts(*app_);
  EXPECT_EQ(load_stored_settings(*app_).keyboard_implementation, KeyboardImplementation::QuiroKeys);
  EXPECT_EQ(active_keyboard_implementation(*app_), KeyboardImplementation::ShellService);
  // The stored "option+space" in the service's own spelling.
  EXPECT_EQ(service_->registered(), (std::vector<std::string>{"alt+Space"}));
  EXPECT_TRUE(app_->try_state<ShortcutsInitialized>());
  // The bindings of this run are the service's.
  suspend_all_shortcuts(*app_);
  // Suspending follows the implementation active in this run, although the stored choice still
  // names the own hook.
  EXPECT_TRUE(service_->registered().empty());
  resume_all_shortcuts(*app_);
  EXPECT_EQ(service_->registered(), (std::vector<std::string>{"alt+Space"}));
}

TEST_F(QuiroKeysTest, ASecondStartLeavesTheFirstOneServing) {
  auto first = start();
  ASSERT_TRUE(init_quiro_keys_shortcuts(*app_));
  // The second call reports success but keeps the first state, so pointers already handed out
  // still refer to the serving one.
  EXPECT_EQ(quiro_keys_state(*app_), first);
  EXPECT_EQ(keyboard_->running_sources(), 1u) << "the second manager thread has shut down";
}

TEST_F(QuiroKeysTest, SuspendAndResumeTakeTheBindingsAwayAndBack) {
  start();
  suspend_all_shortcuts(*app_);
  EXPECT_TRUE(keyboard_->consumed().empty());
  resume_all_shortcuts(*app_);
  EXPECT_EQ(keyboard_->consumed().size(), 1u);
}

}  // namespace
}  // namespace parlen::testing_shortcut

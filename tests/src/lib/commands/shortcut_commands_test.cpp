// The binding commands through the application's dispatch, with the shell's shortcut service
// faked and the own hook on a scripted keyboard.

#include <gtest/gtest.h>

#include <set>

#include "platform/keys/shortcut_portal.h"
#include "src/lib/commands/app_command_set.h"
#include "src/lib/commands/shortcut_commands.h"
#include "src/shortcut/held_shortcuts.h"
#include "src/shortcut/initialize.h"
#include "src/shortcut/quiro_keys.h"
#include "src/shortcut/shortcut_support.h"
#include "tests/src/lib/commands/command_fixture.h"
#include "tests/src/shortcut/shortcut_fixture.h"

namespace parlen::testing_shortcut {
namespace {

using nlohmann::ordered_json;
using testing_commands::Answer;

// Sends the binding commands by name and JSON, as a page would, and checks the answer, the stored
// settings, the events, and whether keys really work. On the shell's service a key works when
// trigger returns true; on the own hook the keyboard's consumed list shows it. Tests store the
// back end first, because the same command acts on the one the settings name. Stored bindings come
// into use through initialize_shortcuts, a change of binding or a switch of back end, so a test
// has to do one of these before it presses keys.
class ShortcutCommands : public ShortcutFixture {
 protected:
  Answer call(const std::string& name, const std::string& body = "{}") {
    Answer answer;
    Invoke invoke;
    // The deleter does nothing because the fixture goes on owning the application; the command
    // only borrows it for the length of the call.
    invoke.app = std::shared_ptr<AppHandle>(app_.get(), [](AppHandle*) {});
    invoke.command = name;
    invoke.body = nlohmann::json::parse(body);
    // The reply writes into a local variable through a reference. That holds only for commands
    // that answer before dispatch_invoke returns; a later answer would write to a variable that is
    // gone.
    invoke.reply = std::make_shared<ReplyHandle>([&answer](bool ok, const ordered_json& value) {
      answer = {ok, value};
    });
    // This tells whether the dispatch took the call, which is separate from the command's own
    // success in answer.ok.
    EXPECT_TRUE(dispatch_->dispatch_invoke(std::move(invoke)));
    return answer;  // every command here runs in place
  }
  // Stores the choice of back end; tests that need the stored bindings registered call
  // initialize_shortcuts afterwards.
  void use_shell_service() {
    change([](AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::ShellService; });
  }
  // Loads the settings from the store on each call, so the checks see what was saved and not what
  // an answer claimed.
  AppSettings settings() { return load_stored_settings(*app_); }

  std::shared_ptr<InvokeDispatch> dispatch_ = build_app_dispatch();
};

TEST_F(ShortcutCommands, BlankBindingIsRefusedAndNothingChanges) {
  use_shell_service();
  const AppSettings before = settings();
  // Three spaces count as empty. The whole settings object is compared afterwards, so a change to
  // some other field would be noticed too.
  const Answer answer = call("change_binding", R"({"id": "transcribe", "binding": "   "})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Binding cannot be empty");
  EXPECT_EQ(settings(), before);
}

TEST_F(ShortcutCommands, ChangedBindingIsRegisteredAndStored) {
  use_shell_service();
  const Answer answer = call("change_binding", R"({"id": "transcribe", "binding": "ctrl+shift+k"})");
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["success"], true);
  EXPECT_EQ(answer.value["binding"]["current_binding"], "ctrl+shift+k");
  EXPECT_EQ(answer.value["error"], nullptr);
  EXPECT_EQ(settings().bindings.at("transcribe").current_binding, "ctrl+shift+k");
  // The service reports a press as taken only for registered keys, so this shows that the new
  // binding is in use and not merely stored.
  EXPECT_TRUE(service_->trigger("ctrl+shift+k", platform::keys::ShortcutState::Pressed));
}

// Keys the service cannot take, whether the check or the registration refuses them, leave the
// previous keys stored and working.
TEST_F(ShortcutCommands, ARefusedChangePutsThePreviousBindingBack) {
  struct Case {
    const char* name;
    const char* keys;
    bool refused_by_service;
  };
  // The two cases fail at different steps: shift alone does not pass the check of the keys, while
  // ctrl+shift+j passes it and is then turned down at registration.
  for (const Case& c : {Case{"invalid for the service", "shift", false},
                        Case{"refused by the service", "ctrl+shift+j", true}}) {
    SCOPED_TRACE(c.name);
    use_shell_service();
    // Each round first sets a binding that works, so that there is a previous one to fall back to.
    ASSERT_TRUE(
        call("change_binding", R"({"id": "transcribe", "binding": "ctrl+shift+k"})").value["success"]);
    if (c.refused_by_service) service_->refuse(c.keys);
    const Answer answer =
        call("change_binding", ordered_json{{"id", "transcribe"}, {"binding", c.keys}}.dump());
    // The step decides the shape of the answer. Keys refused at registration give a successful
    // call whose value has success false and a null binding; keys that fail the check make the
    // call itself fail, with the check's own message.
    if (c.refused_by_service) {
      ASSERT_TRUE(answer.ok);
      EXPECT_EQ(answer.value["success"], false);
      EXPECT_EQ(answer.value["binding"], nullptr);
      EXPECT_TRUE(answer.value["error"].get<std::string>().starts_with("Failed to register shortcut: "));
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value,
                commands::check_shortcut_for(KeyboardImplementation::ShellService, c.keys).error());
    }
    EXPECT_EQ(settings().bindings.at("transcribe").current_binding, "ctrl+shift+k");
    // Stored settings alone would not prove that the old keys were registered again, so they are
    // pressed as well.
    EXPECT_TRUE(service_->trigger("ctrl+shift+k", platform::keys::ShortcutState::Pressed));
  }
}

// Keys another application holds (X's BadAccess) are the user's to change: the page can ask
// which bindings they are, from start-up on, and hears when the list changes.
TEST_F(ShortcutCommands, KeysAnotherApplicationHoldsAreListedUntilTheBindingMoves) {
  // Handed over before the shortcuts are initialized, because the refusals at start-up have to be
  // recorded in it.
  app_->manage(std::make_shared<HeldShortcuts>());
  use_shell_service();
  // Written straight into the settings and not through change_binding, so initialize_shortcuts is
  // the first to try these keys and meets the refusal.
  change([](AppSettings& s) { s.bindings.at("transcribe").current_binding = "option+space"; });
  service_->refuse("option+space");
  // Keys held elsewhere do not make the start fail; they end up on the list instead.
  ASSERT_TRUE(call("initialize_shortcuts").ok);
  EXPECT_EQ(call("get_held_shortcuts").value.dump(),
            R"([{"binding_id":"transcribe","shortcut":"option+space"}])");
  EXPECT_EQ(app_->events_named("held-shortcuts-changed").size(), 1u);

  // Other keys that are held too: refused in the platform's words, the list stays as it was.
  service_->refuse("ctrl+alt+j");
  // The refused change leaves option+space as the binding, so the list goes on naming it and does
  // not take up ctrl+alt+j.
  const Answer held = call("change_binding", R"({"id": "transcribe", "binding": "ctrl+alt+j"})");
  ASSERT_TRUE(held.ok);
  EXPECT_EQ(held.value["success"], false);
  // The error has to stay recognisable as a case of held keys, which refused_as_held tells from
  // the text.
  EXPECT_TRUE(platform::keys::refused_as_held(held.value["error"].get<std::string>())) << held.value["error"];
  EXPECT_EQ(call("get_held_shortcuts").value.dump(),
            R"([{"binding_id":"transcribe","shortcut":"option+space"}])");

  // These keys are free, so the binding moves; the entry leaves the list, and the event carries
  // the list as it now is, empty.
  const Answer moved = call("change_binding", R"({"id": "transcribe", "binding": "ctrl+alt+d"})");
  ASSERT_EQ(moved.value["success"], true) << moved.value.dump();
  EXPECT_EQ(call("get_held_shortcuts").value.dump(), "[]");
  EXPECT_EQ(app_->events_named("held-shortcuts-changed").back().payload.dump(), "[]");
}

TEST_F(ShortcutCommands, CancelBindingIsStoredWithoutABackEnd) {
  use_shell_service();
  // The keys make no valid shortcut, yet the call succeeds: the cancel binding is stored without
  // being checked or registered, which the empty list of registrations confirms.
  const Answer answer = call("change_binding", R"({"id": "cancel", "binding": "fn+nonsense"})");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value["success"], true);
  EXPECT_EQ(settings().bindings.at("cancel").current_binding, "fn+nonsense");
  EXPECT_TRUE(service_->registered().empty());
}

// The post-processing switch brings its binding's keys into use and takes them out again, with
// either keyboard back end; presses of the keys reach the coordinator only while it is on.
TEST_F(ShortcutCommands, ThePostProcessingSwitchRegistersAndUnregistersItsBinding) {
  // The shell's service: the keys are registered combinations.
  use_shell_service();
  change(
      [](AppSettings& s) { s.bindings.at("transcribe_with_post_process").current_binding = "ctrl+shift+p"; });
  ASSERT_TRUE(call("initialize_shortcuts").ok);
  // Post-processing is still off, so initializing must have left this binding out although its
  // keys are stored.
  EXPECT_FALSE(service_->trigger("ctrl+shift+p", platform::keys::ShortcutState::Pressed));
  ASSERT_TRUE(call("change_post_process_enabled_setting", R"({"enabled": true})").ok);
  EXPECT_TRUE(settings().post_process_enabled);
  EXPECT_TRUE(service_->trigger("ctrl+shift+p", platform::keys::ShortcutState::Pressed));
  // The press may reach the coordinator after trigger has returned, so the test waits for it. The
  // ASSERT also protects the calls to back(), which need an entry.
  ASSERT_TRUE(eventually([&] { return !recorded().empty(); }));
  EXPECT_EQ(recorded().back().what, "coordinator");
  EXPECT_EQ(recorded().back().binding_id, "transcribe_with_post_process");
  ASSERT_TRUE(call("change_post_process_enabled_setting", R"({"enabled": false})").ok);
  EXPECT_FALSE(service_->trigger("ctrl+shift+p", platform::keys::ShortcutState::Pressed));
  EXPECT_TRUE(service_->trigger("ctrl+option+space", platform::keys::ShortcutState::Pressed))
      << "the plain dictation binding stays";
}

TEST_F(ShortcutCommands, ThePostProcessingSwitchMovesItsKeysOnTheOwnHook) {
  change([](AppSettings& s) {
    s.keyboard_implementation = KeyboardImplementation::QuiroKeys;
    s.bindings.at("transcribe").current_binding = "option+space";
    s.bindings.at("transcribe_with_post_process").current_binding = "ctrl+f5";
  });
  ASSERT_TRUE(init_quiro_keys_shortcuts(*app_));
  // The stored text option+space arrives at the hook as the Option modifier with the Space key.
  // This list is the expected state both before the switch is turned on and after it is turned
  // off.
  const std::vector<keyhook::Hotkey> dictation_only{{keyhook::OPT, keyhook::Key::Space}};
  EXPECT_EQ(keyboard_->consumed(), dictation_only);
  ASSERT_TRUE(call("change_post_process_enabled_setting", R"({"enabled": true})").ok);
  // Collected into a set, so the order in which the hook lists its keys does not matter.
  std::set<std::string> consumed;
  for (const keyhook::Hotkey& hotkey : keyboard_->consumed()) consumed.insert(keyhook::to_string(hotkey));
  EXPECT_EQ(consumed, (std::set<std::string>{"Opt+Space", "Ctrl+F5"}));
  ASSERT_TRUE(call("change_post_process_enabled_setting", R"({"enabled": false})").ok);
  EXPECT_EQ(keyboard_->consumed(), dictation_only);
}

// The two commands report an unknown id differently: changing it succeeds as a call and carries
// success false with an error text, while resetting it fails as a call.
TEST_F(ShortcutCommands, UnknownIdsAreReported) {
  const Answer changed = call("change_binding", R"({"id": "nope", "binding": "ctrl+k"})");
  ASSERT_TRUE(changed.ok);
  EXPECT_EQ(changed.value, (ordered_json{{"success", false},
                                         {"binding", nullptr},
                                         {"error", "Binding with id 'nope' not found in defaults"}}));
  const Answer reset = call("reset_binding", R"({"id": "nope"})");
  EXPECT_FALSE(reset.ok);
  EXPECT_EQ(reset.value, "Binding with id 'nope' not found");
}

TEST_F(ShortcutCommands, ShortcutChecksOfEachBackEnd) {
  EXPECT_EQ(commands::check_shortcut_for(KeyboardImplementation::QuiroKeys, "  ").error(),
            "Shortcut cannot be empty");
  EXPECT_TRUE(commands::check_shortcut_for(KeyboardImplementation::QuiroKeys, "option+space"));
  // Two ordinary keys without a modifier between them are not a shortcut for the own hook.
  EXPECT_TRUE(commands::check_shortcut_for(KeyboardImplementation::QuiroKeys, "a+b")
                  .error()
                  .starts_with("Invalid shortcut for QuiroKeys: "));
  // A lone modifier is refused by the service's check, the same case that makes change_binding
  // fail earlier on.
  EXPECT_FALSE(commands::check_shortcut_for(KeyboardImplementation::ShellService, "shift"));
}

TEST_F(ShortcutCommands, SwitchingToTheSameBackEndDoesNothing) {
  use_shell_service();
  app_->clear_events();
  const Answer answer =
      call("change_keyboard_implementation_setting", R"({"implementation": "shell_service"})");
  // Choosing the back end already in use still answers success, with an empty list of reset
  // bindings and without an event.
  EXPECT_EQ(answer.value, (ordered_json{{"success", true}, {"reset_bindings", ordered_json::array()}}));
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(call("get_keyboard_implementation").value, "shell_service");
}

TEST_F(ShortcutCommands, SwitchingToTheServiceResetsBindingsItCannotTake) {
  change([](AppSettings& s) {
    s.keyboard_implementation = KeyboardImplementation::QuiroKeys;
    // The service cannot take the fn key, so this binding has to be reset to its default by the
    // switch.
    s.bindings.at("transcribe").current_binding = "fn+space";
  });
  app_->clear_events();
  // An unknown name is taken as the shell's service. The settings hold ShellService afterwards,
  // while the event carries the name as it was sent, something.
  const Answer answer = call("change_keyboard_implementation_setting", R"({"implementation": "something"})");
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["reset_bindings"], ordered_json::array({"transcribe"}));
  const AppSettings after = settings();
  EXPECT_EQ(after.keyboard_implementation, KeyboardImplementation::ShellService);
  EXPECT_EQ(after.bindings.at("transcribe").current_binding, after.bindings.at("transcribe").default_binding);
  const auto events = app_->events_named("settings-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (ordered_json{{"setting", "keyboard_implementation"},
                                             {"value", "something"},
                                             {"reset_bindings", ordered_json::array({"transcribe"})}}));
}

// An own hook that cannot start leaves the service serving the keys, stored as the choice.
TEST_F(ShortcutCommands, AnOwnHookThatCannotStartRevertsToTheService) {
  use_shell_service();
  // The service holds the keys before the switch is tried, so the press at the end shows that it
  // has them again after the failure.
  ASSERT_TRUE(call("initialize_shortcuts").ok);
  // Makes the next start of the hook fail; its text returns inside the command's answer, wrapped
  // by the messages of the steps above it.
  keyboard_->fail_next_start(keyhook::hotkey_error(keyhook::HotkeyErrorKind::EventTapCreation, "no display"));
  const Answer answer = call("change_keyboard_implementation_setting", R"({"implementation": "quiro_keys"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value,
            "Failed to initialize QuiroKeys: Failed to create HotkeyManager: Failed to create event tap: no "
            "display. "
            "Reverted to shell_service.");
  EXPECT_EQ(settings().keyboard_implementation, KeyboardImplementation::ShellService);
  EXPECT_EQ(call("get_keyboard_implementation").value, "shell_service");
  // A failed start must not leave a keyboard source running next to the service.
  EXPECT_EQ(keyboard_->running_sources(), 0u);
  EXPECT_TRUE(service_->trigger("ctrl+option+space", platform::keys::ShortcutState::Pressed));
}

// While a shortcut is being recorded the page suspends every binding: the keys do nothing until
// they are resumed.
TEST_F(ShortcutCommands, SuspendAndResumeTakeTheKeysAwayAndGiveThemBack) {
  use_shell_service();
  ASSERT_TRUE(call("initialize_shortcuts").ok);
  // Shows that the keys worked beforehand; without it, their silence after suspending would prove
  // nothing.
  ASSERT_TRUE(service_->trigger("ctrl+option+space", platform::keys::ShortcutState::Pressed));
  const Answer suspended = call("suspend_all_bindings");
  EXPECT_TRUE(suspended.ok);
  EXPECT_EQ(suspended.value, nullptr);
  EXPECT_FALSE(service_->trigger("ctrl+option+space", platform::keys::ShortcutState::Pressed));
  EXPECT_TRUE(service_->registered().empty());
  const Answer resumed = call("resume_all_bindings");
  EXPECT_TRUE(resumed.ok);
  EXPECT_EQ(resumed.value, nullptr);
  EXPECT_TRUE(service_->trigger("ctrl+option+space", platform::keys::ShortcutState::Pressed));
}

// Leaving the own hook for the service registers the post-processing binding's keys only while
// post-processing is on.
TEST_F(ShortcutCommands, SwitchingToTheServiceRegistersThePostProcessingKeysOnlyWhenItIsOn) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    // Writes the own hook into the settings without starting it, which is enough for the command
    // to see a change of back end.
    change([&](AppSettings& s) {
      s.keyboard_implementation = KeyboardImplementation::QuiroKeys;
      s.post_process_enabled = enabled;
      s.bindings.at("transcribe_with_post_process").current_binding = "ctrl+shift+p";
    });
    const Answer answer =
        call("change_keyboard_implementation_setting", R"({"implementation": "shell_service"})");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // The result of the press is compared with the switch itself: the keys must be dead in the
    // first round and alive in the second. The plain dictation keys below must work in both.
    EXPECT_EQ(service_->trigger("ctrl+shift+p", platform::keys::ShortcutState::Pressed), enabled);
    EXPECT_TRUE(service_->trigger("ctrl+option+space", platform::keys::ShortcutState::Pressed));
    ASSERT_TRUE(call("suspend_all_bindings").ok);  // the next case starts from no registrations
  }
}

TEST_F(ShortcutCommands, AWaylandSessionRefusesTheOwnHookAndReportsItsShortcutProvider) {
  use_shell_service();
  // Having a ShortcutSupport with the provider None in the application is what turns the own hook
  // down here; the status further on reports the same provider as none.
  app_->manage(std::make_shared<platform::keys::ShortcutSupport>(
      platform::keys::ShortcutSupport{platform::keys::ShortcutProvider::None}));
  const Answer refused =
      call("change_keyboard_implementation_setting", R"({"implementation": "quiro_keys"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, kOwnHookNotOffered);
  EXPECT_EQ(settings().keyboard_implementation, KeyboardImplementation::ShellService);
  // The refusal has to come before the hook is started, not after.
  EXPECT_EQ(keyboard_->running_sources(), 0u);

  const Answer status = call("get_shortcut_service_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value["provider"], "none");
  EXPECT_EQ(status.value["own_hook_available"], false);
  EXPECT_EQ(status.value["commands"][0]["id"], "transcribe");
}

// The General section names where this desktop binds the command lines.
TEST_F(ShortcutCommands, TheStatusNamesTheDesktopWhoseSettingsBindTheCommands) {
  struct Case {
    const char* current_desktop;
    bool layer_shell;
    const char* desktop;
  };
  // Names go before features: KDE has the layer shell and is still kde, while Hyprland has no name
  // of its own here and counts as wlroots through its layer shell. In ubuntu:GNOME, a list
  // separated by colons, the second part decides. With neither a known name nor a layer shell the
  // answer is other.
  for (const Case& c :
       {Case{"sway", true, "sway"}, Case{"GNOME", false, "gnome"}, Case{"ubuntu:GNOME", false, "gnome"},
        Case{"KDE", true, "kde"}, Case{"Hyprland", true, "wlroots"}, Case{"", false, "other"}}) {
    SCOPED_TRACE(c.current_desktop);
    platform::session::DesktopSession session;
    session.kind = platform::session::SessionKind::Wayland;
    session.wayland_display = "wayland-1";
    session.current_desktop = c.current_desktop;
    session.layer_shell = c.layer_shell;
    // Handed over anew for each row, so the status is worked out for this session and not for the
    // one before.
    app_->manage(std::make_shared<platform::session::DesktopSession>(session));
    EXPECT_EQ(call("get_shortcut_service_status").value["desktop"], c.desktop);
  }
  // sway's socket in the environment tells sway whatever the desktop variable says.
  platform::session::DesktopSession unnamed;
  unnamed.kind = platform::session::SessionKind::Wayland;
  EXPECT_EQ(binding_desktop(unnamed, true), "sway");
}

}  // namespace
}  // namespace parlen::testing_shortcut

/*
 * Exercises the path through the shell's global-shortcut service: checking the text, registering,
 * unregistering and the registrations at start-up. Validation runs on plain strings without an
 * application. The other tests register through the fixture's application on the fake service,
 * whose trigger() plays a key event back through the registered handler into the fixture's record.
 */
#include "src/shortcut/shell_service.h"

#include "tests/src/shortcut/shortcut_fixture.h"

namespace parlen::testing_shortcut {
namespace {

using platform::keys::ShortcutState;

TEST(ServiceValidation, RefusesEmptyFnAndModifierOnlyTexts) {
  struct Case {
    std::string text;
    std::string error_start;  // empty: valid
  };
  // The texts vary in case and spacing because both are ignored. The fn check comes before the
  // main-key check: " function " alone has no main key either, yet it gets the fn error. In
  // "ctrl++" the last plus is the key itself, so the text is valid.
  const Case cases[] = {
      {"", "Shortcut cannot be empty"},
      {"   ", "Shortcut cannot be empty"},
      {"Fn + a", "The fn key is not supported"},
      {" function ", "The fn key is not supported"},
      {"ctrl+fn", "The fn key is not supported"},
      {"ctrl+shift", "Shortcuts of the shell's global-shortcut service must include a main key"},
      {"Command + Option", "Shortcuts of the shell's global-shortcut service must include a main key"},
      {"super", "Shortcuts of the shell's global-shortcut service must include a main key"},
      {"ctrl+shift+space", ""},
      {"ctrl++", ""},
  };
  for (const Case& c : cases) {
    Status valid = validate_service_shortcut(c.text);
    if (c.error_start.empty()) {
      EXPECT_TRUE(valid) << c.text;
    } else {
      // A valid result must end the test here, because the next line reads the error.
      ASSERT_FALSE(valid) << c.text;
      EXPECT_TRUE(valid.error().starts_with(c.error_start)) << c.text << ": " << valid.error();
    }
  }
}

using ShellServiceTest = ShortcutFixture;

TEST_F(ShellServiceTest, APressAndAReleaseCallTheHandlerTwice) {
  // The id comes first and the key text last; the fields between do not matter here. The id "test"
  // is one for which the fixture supplies an action, so the events arrive as "start" and "stop"
  // and not as coordinator input. The hotkey handed on is the normalised "shift+control+F5", not
  // the text that was registered.
  ASSERT_TRUE(register_service_shortcut(*app_, {"test", "", "", "", "ctrl+shift+f5"}));
  ASSERT_TRUE(service_->trigger("ctrl+shift+f5", ShortcutState::Pressed));
  ASSERT_TRUE(service_->trigger("ctrl+shift+f5", ShortcutState::Released));
  EXPECT_EQ(recorded(), (std::vector<Recorded>{{"start", "test", "shift+control+F5", true, {}},
                                               {"stop", "test", "shift+control+F5", false, {}}}));
}

TEST_F(ShellServiceTest, ASecondBindingOnTheSameKeysIsInUse) {
  ASSERT_TRUE(register_service_shortcut(*app_, {"transcribe", "", "", "", "option+space"}));
  // "option" and "alt" name the same key and spaces are ignored, so both texts mean one
  // combination. The error still quotes the text as it was given.
  Status second = register_service_shortcut(*app_, {"cancel", "", "", "", "alt + space"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Shortcut 'alt + space' is already in use");
  // The failed second registration must leave the first in place: the press still belongs to
  // "transcribe".
  service_->trigger("option+space", ShortcutState::Pressed);
  EXPECT_EQ(recorded().at(0).binding_id, "transcribe");
}

TEST_F(ShellServiceTest, ErrorsNameTheBindingText) {
  // Three failures from three stages follow: the service refuses the keys, the text cannot be
  // parsed, and the combination was never registered. Each message has its own opening and quotes
  // the binding text.
  service_->refuse("ctrl+f6");
  Status refused = register_service_shortcut(*app_, {"x", "", "", "", "ctrl+f6"});
  EXPECT_EQ(refused.error(),
            "Couldn't register shortcut 'ctrl+f6': the combination is held by another application");
  Status unparsed = register_service_shortcut(*app_, {"x", "", "", "", "ctrl+foo"});
  EXPECT_EQ(unparsed.error(), "Failed to parse shortcut 'ctrl+foo': Unknown key: foo");
  Status absent = unregister_service_shortcut(*app_, {"x", "", "", "", "ctrl+f7"});
  EXPECT_EQ(absent.error(), "Failed to unregister shortcut 'ctrl+f7': the combination is not registered");
}

TEST_F(ShellServiceTest, StartUpRegistersTheDefaultsThatApply) {
  // With the stored binding gone, start-up has to fall back to the default combination. Nothing
  // else is registered, so the Escape of the cancel binding is not taken at start-up.
  change([](AppSettings& s) { s.bindings.erase("transcribe"); });
  init_service_shortcuts(*app_);
  EXPECT_EQ(service_->registered(), (std::vector<std::string>{"control+alt+Space"}))
      << "the default combination";
}

}  // namespace
}  // namespace parlen::testing_shortcut

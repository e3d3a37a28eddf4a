// The shell-service back end where the desktop portal serves the shortcuts: every binding id is
// bound once, cancel included; registrations after that only arm and disarm ids, so a press of
// a disarmed id (cancel outside a recording) is dropped; the portal's triggers are what the
// General section shows, kept current from its changes. Where a Wayland session has no portal,
// nothing is registered and the own hook is not offered.

#include "src/shortcut/portal_bindings.h"
#include "platform/fake/keys/fake_shortcut_portal.h"
#include "src/shortcut/bindings.h"
#include "src/shortcut/cancel_shortcut.h"
#include "src/shortcut/initialize.h"
#include "src/shortcut/shell_service.h"
#include "src/shortcut/shortcut_support.h"
#include "tests/src/shortcut/shortcut_fixture.h"

namespace parlen::testing_shortcut {
namespace {

using platform::keys::FakeShortcutPortal;
using platform::keys::ShortcutProvider;
using platform::keys::ShortcutSupport;

// A test picks its kind of session by calling use() before anything is registered. One that never
// calls it keeps the fixture's key grab service, as in an X11 session.
class PortalBindingsTest : public ShortcutFixture {
 protected:
  // The portal is connected last, once the application knows the provider and no longer has a key
  // grab service. With None, neither a service nor a portal is put in place.
  void use(ShortcutProvider provider) {
    app_->manage(std::make_shared<ShortcutSupport>(ShortcutSupport{provider}));
    // As at a Wayland start: X key grabs would reach X11 windows only, so there are none.
    app_->manage<platform::keys::GlobalShortcutService>(nullptr);
    if (provider == ShortcutProvider::Portal) {
      app_->manage<platform::keys::ShortcutPortal>(portal_);
      connect_portal_shortcuts(*app_);
    }
  }
  std::vector<std::string> bound_ids() const {
    std::vector<std::string> ids;
    for (const auto& shortcut : portal_->bound()) ids.push_back(shortcut.id);
    return ids;
  }
  // Returns a readable text for an id that was not bound, so a failed comparison explains itself.
  std::string bound_trigger(const std::string& id) const {
    for (const auto& shortcut : portal_->bound())
      if (shortcut.id == id) return shortcut.preferred_trigger;
    return "(not bound)";
  }
  // Shared with the application, so a test can press shortcuts and change triggers from the
  // desktop's side.
  std::shared_ptr<FakeShortcutPortal> portal_ = std::make_shared<FakeShortcutPortal>();
};

TEST_F(PortalBindingsTest, TheFirstRegistrationBindsEveryIdOnceWithItsStoredCombination) {
  use(ShortcutProvider::Portal);
  // Must precede the first registration: binding happens once, and the stored combination goes
  // along as the preferred trigger.
  change([](AppSettings& s) { s.bindings["transcribe"].current_binding = "ctrl+option+j"; });
  init_service_shortcuts(*app_);
  EXPECT_EQ(portal_->bind_calls(), 1);
  // The post-processing id is bound too, although its setting was not switched on here.
  EXPECT_EQ(bound_ids(), (std::vector<std::string>{"cancel", "transcribe", "transcribe_with_post_process"}));
  EXPECT_EQ(bound_trigger("transcribe"), "ctrl+option+j");
  EXPECT_EQ(bound_trigger("cancel"), "escape");

  // Every later registration, the cancel binding's at each dictation included, binds nothing.
  hand_over_cancel_shortcut_on_start(*app_);
  take_back_cancel_shortcut(*app_);
  // Handing over and taking back the cancel binding run detached. Waiting for them ensures that a
  // bind call they made would be included in the count below.
  EXPECT_TRUE(app_->wait_for_detached_work(std::chrono::seconds(10)));
  suspend_all_shortcuts(*app_);
  resume_all_shortcuts(*app_);
  EXPECT_EQ(portal_->bind_calls(), 1);
}

TEST_F(PortalBindingsTest, PressesOfRegisteredIdsReachTheHandlerAndOthersAreDropped) {
  use(ShortcutProvider::Portal);
  init_service_shortcuts(*app_);
  portal_->press("transcribe");
  portal_->release("transcribe");
  portal_->press("test");  // bound by no registration, or registered and taken back below
  // The handler is given the portal's trigger text as the hotkey, not the stored combination.
  const std::string trigger = portal_->triggers().at("transcribe");
  // The expected thresholds are copied from the recorded entries, so this compares the remaining
  // fields.
  EXPECT_EQ(recorded(), (std::vector<Recorded>{
                            {"coordinator", "transcribe", trigger, true, recorded().at(0).hold_threshold},
                            {"coordinator", "transcribe", trigger, false, recorded().at(1).hold_threshold}}));

  const ShortcutBinding test{"test", "Test", "", "ctrl+f7", "ctrl+f7"};
  // Arms the id without another bind call, so the next press gets through.
  ASSERT_TRUE(register_service_shortcut(*app_, test));
  portal_->press("test");
  ASSERT_TRUE(unregister_service_shortcut(*app_, test));
  portal_->press("test");
  const auto all = recorded();
  // Of the three presses of "test", only the one between registering and unregistering arrives:
  // two dictation entries plus one start. Asserted first because the lines below index the third
  // entry.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].what, "start");
  EXPECT_EQ(all[2].binding_id, "test");
  EXPECT_EQ(portal_->bind_calls(), 1);
}

TEST_F(PortalBindingsTest, TheStatusShowsThePortalsTriggersAndFollowsTheirChanges) {
  use(ShortcutProvider::Portal);
  init_service_shortcuts(*app_);
  EventPayload status = shortcut_service_status(*app_);
  EXPECT_EQ(status["provider"], "portal");
  EXPECT_EQ(status["own_hook_available"], false);
  EXPECT_EQ(status["triggers"]["transcribe"], portal_->triggers().at("transcribe"));
  // Counted beforehand, since connecting and registering may already have sent such events.
  const size_t before = app_->events_named("shortcut-service-changed").size();
  portal_->change_trigger("transcribe", "Meta+F9");
  const auto events = app_->events_named("shortcut-service-changed");
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().payload["triggers"]["transcribe"], "Meta+F9");
}

TEST_F(PortalBindingsTest, WithoutAPortalNothingIsRegisteredAndTheStatusNamesTheCommandLines) {
  use(ShortcutProvider::None);
  init_service_shortcuts(*app_);
  Status refused = register_service_shortcut(*app_, {"transcribe", "", "", "", "ctrl+option+d"});
  ASSERT_FALSE(refused);
  // Looks for the telling part of the message only, so the text around it may vary.
  EXPECT_NE(refused.error().find("this Wayland session offers no global shortcuts"), std::string::npos)
      << refused.error();

  EventPayload status = shortcut_service_status(*app_);
  EXPECT_EQ(status["provider"], "none");
  EXPECT_EQ(status["own_hook_available"], false);
  std::map<std::string, std::string> lines;
  // Keyed by id, so the order of the commands does not matter. A missing id would read as an empty
  // string and fail the suffix checks, which leave the program path before the option open.
  for (const auto& line : status["commands"]) lines[line["id"]] = line["command"];
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines["transcribe"].ends_with(" --toggle-transcription")) << lines["transcribe"];
  EXPECT_TRUE(lines["transcribe_with_post_process"].ends_with(" --toggle-post-process"));
  EXPECT_TRUE(lines["cancel"].ends_with(" --cancel"));
}

TEST_F(PortalBindingsTest, AStoredOwnHookServesNotInAWaylandSessionAndTheStoredChoiceStays) {
  use(ShortcutProvider::Portal);
  change([](AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::QuiroKeys; });
  initialize_shortcuts(*app_);
  // The implementation serving this run and the stored one are separate: falling back must not
  // overwrite the user's choice, which the next line reads from the settings.
  EXPECT_EQ(active_keyboard_implementation(*app_), KeyboardImplementation::ShellService);
  EXPECT_EQ(load_stored_settings(*app_).keyboard_implementation, KeyboardImplementation::QuiroKeys);
  // The fallback went all the way: the shell service bound its shortcuts through the portal.
  EXPECT_EQ(portal_->bind_calls(), 1);
  EXPECT_EQ(keyboard_->running_sources(), 0u) << "the own hook did not start";
}

TEST_F(PortalBindingsTest, AnX11SessionKeepsKeyGrabsAndOffersTheOwnHook) {
  // Without a call to use(), portal_ is never handed to the application, so registrations go to
  // the fixture's service.
  init_service_shortcuts(*app_);
  EXPECT_EQ(portal_->bind_calls(), 0);
  EXPECT_FALSE(service_->registered().empty());
  EventPayload status = shortcut_service_status(*app_);
  EXPECT_EQ(status["provider"], "key_grabs");
  EXPECT_EQ(status["own_hook_available"], true);
}

}  // namespace
}  // namespace parlen::testing_shortcut

/*
 * Drives the secure-input fallback and its monitor against an in-memory application with a
 * scripted probe and the fake shortcut service. A test either sets flags in the shared
 * SecureInputState or feeds the probe through monitor polls; apply_secure_input_fallback then
 * turns state and settings into shadow registrations. The results are read back from the service,
 * the state's fallback record, the held list and the emitted events. Shadows need the
 * ShortcutsInitialized marker, so tests that expect one call initialized() first. The polling
 * tests pass in their own time points, so the three-second threshold needs no real waiting.
 */
#include "platform/fake/secure_input/scripted_secure_input.h"
#include "src/secure_input/fallback.h"
#include "src/secure_input/monitor.h"
#include "src/secure_input/secure_input_state.h"
#include "src/shortcut/bindings.h"
#include "src/shortcut/held_shortcuts.h"
#include "tests/src/shortcut/shortcut_fixture.h"

namespace parlen::testing_shortcut {
namespace {

using namespace std::chrono_literals;

// The fixture keeps its own pointers to the state and the probe, so a test can script them during
// a run and still read them after the application is gone.
class SecureInputTest : public ShortcutFixture {
 protected:
  // The base SetUp has to run first because it creates app_. Some tests call TearDown and SetUp
  // again in mid-test; the new application then manages the same state_ and probe_ objects, so
  // flags and poll counts carry over.
  void SetUp() override {
    ShortcutFixture::SetUp();
    app_->manage(state_);
    app_->manage(std::make_shared<HeldShortcuts>());
    app_->manage<platform::secure_input::SecureInputProbe>(probe_);
    // The callback stands in for the tray: it counts refreshes and draws nothing.
    app_->manage(std::make_shared<TrayRefresh>(TrayRefresh{[this] { ++tray_refreshes_; }}));
  }
  // Until this marker is managed, applying the fallback registers nothing. It belongs to one
  // application, so it has to be set again after a new SetUp.
  void initialized() { app_->manage(std::make_shared<ShortcutsInitialized>()); }
  // Writes the id as well as the text, because ids such as "mouse" and "broken" are made up by the
  // tests and their entry would otherwise have no id.
  void bind(const std::string& id, const std::string& text) {
    change([&](AppSettings& s) {
      s.bindings[id].id = id;
      s.bindings[id].current_binding = text;
    });
  }
  // Copies the record under its mutex, so the assertions work on a snapshot. Call it again after
  // another apply; an earlier copy does not change.
  SecureInputFallback outcome() {
    std::lock_guard lock(state_->fallback_mutex);
    return state_->fallback;
  }
  // This is a running total, so a test for "nothing more was sent" compares it with a count taken
  // earlier.
  size_t status_events() { return app_->events_named("secure-input-changed").size(); }

  std::shared_ptr<SecureInputState> state_ = std::make_shared<SecureInputState>();
  std::shared_ptr<platform::secure_input::ScriptedSecureInput> probe_ =
      std::make_shared<platform::secure_input::ScriptedSecureInput>();
  int tray_refreshes_ = 0;
};

TEST_F(SecureInputTest, DefaultBindingsGetOneShadow) {
  initialized();
  // Setting the flag directly stands in for the three seconds the monitor would need to see before
  // raising it.
  state_->sustained = true;
  apply_secure_input_fallback(*app_);
  EXPECT_EQ(service_->registered(), (std::vector<std::string>{"control+alt+Space"}));
  EXPECT_EQ(outcome().covered_bindings, (std::vector<std::string>{"transcribe"}));
  EXPECT_TRUE(outcome().degraded_bindings.empty() && outcome().uncovered_bindings.empty());
  EXPECT_EQ(status_events(), 1u);
  EXPECT_EQ(tray_refreshes_, 1);
  EXPECT_FALSE(secure_input_tray_warning(*app_)) << "every binding covered: no user impact";
}

TEST_F(SecureInputTest, BindingsAreClassifiedByWhatAShadowCanExpress) {
  initialized();
  state_->sustained = true;
  // In the default case above just "transcribe" is listed; switching post-processing on brings the
  // second transcribe binding into the classification.
  change([](AppSettings& s) { s.post_process_enabled = true; });
  bind("transcribe", "command_left+space");  // one side: widened
  // A shadow cannot express the fn key, so this binding ends as uncovered, as does "broken", whose
  // key name cannot be parsed. The immune bindings below appear in neither the degraded nor the
  // uncovered list.
  bind("transcribe_with_post_process", "fn+a");
  bind("test", "ctrl+shift");      // modifiers only: immune
  bind("mouse", "cmd+mouseleft");  // mouse: immune
  bind("broken", "ctrl+foo");
  apply_secure_input_fallback(*app_);
  SecureInputFallback fallback = outcome();
  EXPECT_EQ(fallback.degraded_bindings, (std::vector<std::string>{"transcribe"}));
  // The order of this list is not part of the expectation, so the local copy is sorted before it
  // is compared.
  std::sort(fallback.uncovered_bindings.begin(), fallback.uncovered_bindings.end());
  EXPECT_EQ(fallback.uncovered_bindings,
            (std::vector<std::string>{"broken", "transcribe_with_post_process"}));
  ASSERT_EQ(fallback.shadows.size(), 1u);
  // "command_left+space" loses its side and becomes "command+space", which the right Command key
  // fires too. That wider match is why the binding counts as degraded and not as covered.
  EXPECT_EQ(fallback.shadows[0].current_binding, "command+space");
  EXPECT_TRUE(secure_input_tray_warning(*app_));
}

TEST_F(SecureInputTest, ARefusedShadowIsUncovered) {
  initialized();
  state_->sustained = true;
  // These are the keys of the default transcribe binding, which registered() spells
  // "control+alt+Space". The explicit reason makes this a failure other than "held by another
  // application", so the binding must end as uncovered and stay off the held list.
  service_->refuse("ctrl+option+space", "the X server refused the key grab (error 2)");
  apply_secure_input_fallback(*app_);
  EXPECT_EQ(outcome().uncovered_bindings, (std::vector<std::string>{"transcribe"}));
  EXPECT_TRUE(outcome().shadows.empty());
  EXPECT_TRUE(held_shortcuts(*app_).empty());
}

// Keys another application holds are not secure input: no banner or tray warning for them,
// but the binding and its keys are listed for the page, until a run wants no shadow.
TEST_F(SecureInputTest, AShadowWhoseKeysAnotherApplicationHoldsIsListedAsHeldNotUncovered) {
  initialized();
  state_->sustained = true;
  bind("transcribe", "option+space");
  // Without a reason the fake reports the keys as held by another application, which takes the
  // other path from the test above.
  service_->refuse("option+space");
  apply_secure_input_fallback(*app_);
  EXPECT_TRUE(outcome().uncovered_bindings.empty());
  EXPECT_TRUE(outcome().shadows.empty());
  EXPECT_FALSE(secure_input_tray_warning(*app_));
  EXPECT_EQ(held_shortcuts(*app_), (std::vector<HeldShortcut>{{"transcribe", "option+space"}}));
  auto sent = app_->events_named("held-shortcuts-changed");
  // This has to stop the test when nothing was sent, since back() on an empty vector is undefined.
  ASSERT_FALSE(sent.empty());
  // The payload carries the text of the setting, "option+space", and not the service's own
  // spelling with "alt".
  EXPECT_EQ(sent.back().payload.dump(), R"([{"binding_id":"transcribe","shortcut":"option+space"}])");

  // With secure input over, the next run clears the list and also announces it as an empty array,
  // so a page showing the old entry learns that it is gone.
  state_->sustained = false;
  apply_secure_input_fallback(*app_);
  EXPECT_TRUE(held_shortcuts(*app_).empty());
  EXPECT_EQ(app_->events_named("held-shortcuts-changed").back().payload.dump(), "[]");
}

TEST_F(SecureInputTest, TheCancelShadowFollowsTheRecording) {
  initialized();
  state_->sustained = true;
  apply_secure_input_fallback(*app_);
  // Changing the flag registers nothing by itself; the apply call that follows reads it and adds
  // Escape beside the transcribe shadow. Clearing it and applying again removes Escape alone.
  state_->cancel_binding_active = true;
  apply_secure_input_fallback(*app_);
  EXPECT_EQ(service_->registered(), (std::vector<std::string>{"Escape", "control+alt+Space"}));
  state_->cancel_binding_active = false;
  apply_secure_input_fallback(*app_);
  EXPECT_EQ(service_->registered(), (std::vector<std::string>{"control+alt+Space"}));
}

TEST_F(SecureInputTest, NothingIsWantedBeforeInitialisationOrWithTheShellService) {
  state_->sustained = true;
  // The early call leaves nothing behind that registers later: the fallback has to be applied
  // again once the shortcuts are initialized, as the next lines do.
  apply_secure_input_fallback(*app_);
  EXPECT_TRUE(service_->registered().empty()) << "deferred until shortcuts are initialized";
  initialized();
  apply_secure_input_fallback(*app_);
  EXPECT_EQ(service_->registered().size(), 1u);
  // With this implementation no shadow is wanted, and the following apply must also take down the
  // one registered a moment ago.
  change([](AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::ShellService; });
  apply_secure_input_fallback(*app_);
  EXPECT_TRUE(service_->registered().empty()) << "every shadow is removed";
}

// A cancel hand-over starts a refresh on a thread of its own; the application may end while it
// runs (a quit right after a dictation starts), and its handle must wait for it.
TEST_F(SecureInputTest, TheApplicationWaitsForARefreshStillRunning) {
  // The race between the refresh thread and the end of the application depends on timing, so it is
  // repeated 200 times. There is no assertion: a refresh that outlived its handle would show as a
  // crash or a sanitizer report.
  for (int round = 0; round < 200; ++round) {
    initialized();
    state_->sustained = true;
    spawn_secure_input_fallback_refresh(*app_);
    // Ends the application directly after the spawn, while the refresh may still be running. SetUp
    // then builds a new one for the next round, and the last round leaves one for the regular
    // TearDown.
    TearDown();
    SetUp();
  }
}

// The monitor polls once a second for as long as the application runs; a handle that ends
// first stops it and waits for it. The handle ends while the monitor sleeps before its first
// poll, and the test then lasts one poll more: a monitor left running would poll the freed
// handle within it.
TEST_F(SecureInputTest, TheMonitorEndsWithTheApplication) {
  start_secure_input_monitor(*app_);
  std::this_thread::sleep_for(100ms);
  TearDown();
  // Reading the probe here works because the fixture still owns it after the application has been
  // destroyed.
  const int polls = probe_->probes();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(probe_->probes(), polls) << "the monitor polled after the application ended";
  SetUp();
}

// Where the probe has nothing to watch (a Wayland session), no monitor polls it.
TEST_F(SecureInputTest, NoMonitorRunsWhereSecureInputDoesNotApply) {
  // Takes the place of the scripted probe from SetUp, since both are managed under the interface
  // type SecureInputProbe.
  app_->manage<platform::secure_input::SecureInputProbe>(
      std::make_shared<platform::secure_input::NotApplicableProbe>());
  start_secure_input_monitor(*app_);
  {
    // The inner block releases monitor_mutex before stop_secure_input_monitor is called, so the
    // test does not hold the lock across that call.
    std::lock_guard lock(state_->monitor_mutex);
    EXPECT_FALSE(state_->monitor_running);
  }
  // Stopping must also return when no monitor was ever started.
  stop_secure_input_monitor(*app_);
}

TEST_F(SecureInputTest, MonitorActivatesAtThreeWholeSecondsAndTearsDownAtTheFallingEdge) {
  initialized();
  // The polls take their time as an argument, so t0 plus an offset plays ten seconds at once. The
  // first poll that sees secure input starts the count: 2999 ms after it is too early, 3000 ms is
  // enough.
  auto t0 = std::chrono::steady_clock::now();
  probe_->set(true, platform::secure_input::SecureInputHolder{"pinentry", 1234});
  secure_input_monitor_poll(*app_, t0);
  secure_input_monitor_poll(*app_, t0 + 1s);
  secure_input_monitor_poll(*app_, t0 + 2999ms);
  EXPECT_FALSE(state_->sustained);
  EXPECT_TRUE(service_->registered().empty());
  secure_input_monitor_poll(*app_, t0 + 3s);
  EXPECT_TRUE(state_->sustained);
  EXPECT_EQ(service_->registered().size(), 1u);
  EXPECT_EQ(snapshot_secure_input_status(*app_).culprit_pid, 1234);
  // Taken after activation, so the poll at nine seconds can be shown to add no event.
  size_t events = status_events();
  secure_input_monitor_poll(*app_, t0 + 9s);
  EXPECT_EQ(status_events(), events) << "sustained: nothing more until it ends";

  // The falling edge has no waiting time: a single poll without secure input removes the shadow
  // and forgets the culprit.
  probe_->set(false);
  secure_input_monitor_poll(*app_, t0 + 10s);
  EXPECT_FALSE(state_->sustained);
  EXPECT_TRUE(service_->registered().empty());
  EXPECT_FALSE(snapshot_secure_input_status(*app_).culprit_pid);
}

TEST_F(SecureInputTest, AFlickerPublishesOnceAndRegistersNothing) {
  initialized();
  auto t0 = std::chrono::steady_clock::now();
  probe_->set(true);
  secure_input_monitor_poll(*app_, t0);
  probe_->set(false);
  secure_input_monitor_poll(*app_, t0 + 1s);
  secure_input_monitor_poll(*app_, t0 + 2s);
  // On at t0, off at one second and still off at two give one event in total. The flicker ends
  // short of three seconds, so no shadow is registered.
  EXPECT_EQ(status_events(), 1u);
  EXPECT_TRUE(service_->registered().empty());
}

TEST_F(SecureInputTest, TheRecordingBlockIsClearedByTheFirstPollWithoutSecureInput) {
  // The flag alone raises the tray warning, without sustained secure input and without initialized
  // shortcuts. The probe has not been set, so the first poll finds no secure input and clears the
  // flag, with one event to announce it.
  state_->recorder_blocked = true;
  EXPECT_TRUE(secure_input_tray_warning(*app_));
  secure_input_monitor_poll(*app_, std::chrono::steady_clock::now());
  EXPECT_FALSE(state_->recorder_blocked);
  EXPECT_EQ(status_events(), 1u);
}

TEST_F(SecureInputTest, StatusSerialisesInItsKeyOrder) {
  EventPayload status = serialize_secure_input_status(snapshot_secure_input_status(*app_));
  // The whole text is compared, so the key order matters, and an absent culprit has to appear as
  // null and not be left out.
  EXPECT_EQ(
      status.dump(),
      R"({"enabled":false,"sustained":false,"culprit_pid":null,"culprit_name":null,"fallback_active":false,)"
      R"("covered_bindings":[],"degraded_bindings":[],"uncovered_bindings":[],"recorder_blocked":false})");
}

}  // namespace
}  // namespace parlen::testing_shortcut

// The coordinator's stage machine driven by scripted key events on a clock of the test's own:
// each script lists messages at instants; a held-back release expires when the script's clock
// passes its deadline before the next message, as on the coordinator thread.

#include "src/transcription_coordinator/coordinator_machine.h"

#include <gtest/gtest.h>

#include <thread>

#include "src/app/in_memory_app_handle.h"
#include "src/transcription_coordinator/transcription_coordinator.h"
#include "src/utils/duration_text.h"
#include "tests/src/managers/history/log_capture.h"

namespace parlen {
namespace {

using namespace std::chrono_literals;
using Activation = ShortcutActivation;

// Notes each call in a vector owned by the test, which must outlive the action. It takes no lock
// because these scripts call the machine on the test's own thread; the loop test below needs a
// locked variant.
class RecordingAction : public ShortcutAction {
 public:
  explicit RecordingAction(std::vector<std::string>& calls) : calls_(calls) {}
  void start(AppHandle&, const std::string& binding_id, const std::string& hotkey) override {
    // The hotkey goes last so that the test can cut it off at the last space: "start transcribe
    // ctrl+space" becomes "start transcribe".
    calls_.push_back("start " + binding_id + " " + hotkey);
  }
  void stop(AppHandle&, const std::string& binding_id, const std::string& hotkey) override {
    calls_.push_back("stop " + binding_id + " " + hotkey);
  }

 private:
  std::vector<std::string>& calls_;
};

// One message of a script. Steps must be listed in time order, because held-back releases are
// expired up to each step's instant before it is delivered. The binding matters for Press, Release
// and CliToggle only.
struct Step {
  enum class What { Press, Release, CliToggle, Cancel, Finished };
  int at_ms;
  What what;
  std::string binding = "transcribe";
};
using W = Step::What;

// Rows are filled by position, so a row that sets locked or recording_begins must also write out
// logs and absent_logs, as {} if there are none.
struct Case {
  std::string name;
  Activation activation;
  std::vector<Step> steps;
  std::vector<std::string> calls;
  CoordinatorStage::Kind stage;
  std::vector<std::string> logs = {};         // each must appear
  std::vector<std::string> absent_logs = {};  // none may appear
  // Compared only when the script ends in the Recording stage.
  bool locked = false;
  // The answer of the hook the machine asks after a start; false plays a start that failed to
  // record.
  bool recording_begins = true;
};

// A std::string rather than a literal, so that "start " + T in the table concatenates.
const std::string T = "transcribe";
const std::string P = "transcribe_with_post_process";

class CoordinatorMachineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CoordinatorMachineTest, FollowsTheScript) {
  const Case& c = GetParam();
  InMemoryAppHandle app(InMemoryAppHandle::Options{.data_dir = "/nonexistent"});
  std::vector<std::string> calls;
  auto action = std::make_shared<RecordingAction>(calls);
  // The hooks capture the test's locals by reference and may not outlive it. Any id other than T
  // and P gets a null action, which is how the "unknown" row reaches the branch for a binding
  // without one.
  CoordinatorHooks hooks{[&](std::string_view id) -> std::shared_ptr<ShortcutAction> {
                           return id == T || id == P ? action : nullptr;
                         },
                         [&] { return c.recording_begins; }};
  LogCapture log;
  CoordinatorMachine machine(app, hooks);
  // Beginning an hour into the clock keeps the instant of at_ms 0 apart from a default-constructed
  // one.
  const CoordinatorInstant origin{std::chrono::hours(1)};
  // Plays the part of the thread's timed wait. A deadline equal to t counts as passed, so the
  // release takes effect before a message at that same instant. The loop ends only because
  // expire_release clears the deadline or moves it past t.
  auto run_expiries_until = [&](CoordinatorInstant t) {
    while (auto deadline = machine.release_deadline()) {
      if (*deadline > t) break;
      machine.expire_release();
    }
  };
  for (const Step& step : c.steps) {
    const CoordinatorInstant at = origin + std::chrono::milliseconds(step.at_ms);
    // Must come before handle: otherwise a press long after a release would still find that
    // release pending and be taken for a bounce. In the bounce script the press at 520 comes
    // before the deadline of the release at 500, so nothing expires and the recording goes on.
    run_expiries_until(at);
    CoordinatorInput input;
    switch (step.what) {
      case W::Press:
      case W::Release:
        input.binding_id = step.binding;
        input.hotkey = "ctrl+space";
        input.pressed = step.what == W::Press;
        input.activation = c.activation;
        // Splits taps from holds in the hybrid mode: a release after 120 ms is a tap and locks the
        // recording on, one after exactly 300 ms already counts as a hold and stops it.
        input.hold_threshold = 300ms;
        break;
      // Sent as a toggle whatever activation the script uses. The bypass flag is what lets it stop
      // a recording 20 ms after the press that started it, where a key press would be debounced.
      case W::CliToggle:
        input.binding_id = step.binding;
        input.hotkey = "CLI";
        input.pressed = true;
        input.activation = Activation::Toggle;
        input.bypass_debounce = true;
        break;
      case W::Cancel:
        input = CoordinatorInput::cancel(true);
        break;
      case W::Finished:
        input = CoordinatorInput::processing_finished();
        break;
    }
    machine.handle(std::move(input), at);
  }
  // Lets a release at the end of a script run out. Without it the first script would end after
  // "start" with the release still held back, and the stop would never be seen.
  run_expiries_until(CoordinatorInstant::max());

  std::vector<std::string> names;
  for (const std::string& call : calls) names.push_back(call.substr(0, call.rfind(' ')));
  EXPECT_EQ(names, c.calls);
  EXPECT_EQ(machine.stage().kind, c.stage);
  // The lock flag belongs to a running recording, so it is not compared for the Idle and
  // Processing stages.
  if (c.stage == CoordinatorStage::Kind::Recording) {
    EXPECT_EQ(machine.stage().locked, c.locked);
  }
  // Entries may be fragments of a log line, which lets a row rule out a whole family of messages
  // with a single word such as "Debounced".
  for (const std::string& line : c.logs) EXPECT_TRUE(log.has({line})) << "missing: " << line;
  for (const std::string& line : c.absent_logs) EXPECT_FALSE(log.has({line})) << "unexpected: " << line;
}

using K = CoordinatorStage::Kind;

// Times are chosen around two limits, the 30 ms debounce and the 300 ms threshold. In the
// remembered-press script the presses at 0 and 100 start and stop, the one at 200 finds the
// pipeline busy, and Finished at 300 starts it, giving start, stop, start. While busy in the
// hybrid mode, 600 to 700 is a 100 ms tap and queues a locked recording, whereas 600 to 1000 is a
// 400 ms hold and queues nothing. The case name becomes the test name, so it must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Scripts, CoordinatorMachineTest,
    ::testing::Values(
        Case{"PushToTalkReleaseStopsAfterTheHoldBack",
             Activation::PushToTalk,
             {{0, W::Press}, {500, W::Release}},
             {"start " + T, "stop " + T},
             K::Processing},
        Case{"PushToTalkBounceWithinTheHoldBackKeepsRecordingSilently",
             Activation::PushToTalk,
             {{0, W::Press}, {500, W::Release}, {520, W::Press}},
             {"start " + T},
             K::Recording,
             {},
             {"Debounced", "Ignoring", "Tap"}},
        Case{"HeldKeyRepeatIsIgnored",
             Activation::PushToTalk,
             {{0, W::Press}, {100, W::Press}},
             {"start " + T},
             K::Recording,
             {"Ignoring press for 'transcribe': key is held"}},
        Case{"TapBelowTheThresholdLocksTheRecordingOn",
             Activation::HoldOrToggle,
             {{0, W::Press}, {120, W::Release}},
             {"start " + T},
             K::Recording,
             {"Tap (120ms) for 'transcribe': recording locked on until the next press"},
             {},
             true},
        Case{"NextPressAfterATapStops",
             Activation::HoldOrToggle,
             {{0, W::Press}, {120, W::Release}, {400, W::Press}, {450, W::Release}},
             {"start " + T, "stop " + T},
             K::Processing},
        Case{"HoldOfExactlyTheThresholdStops",
             Activation::HoldOrToggle,
             {{0, W::Press}, {300, W::Release}},
             {"start " + T, "stop " + T},
             K::Processing},
        Case{"ToggleIgnoresReleasesAndStopsOnTheSecondPress",
             Activation::Toggle,
             {{0, W::Press}, {100, W::Release}, {500, W::Press}},
             {"start " + T, "stop " + T},
             K::Processing},
        Case{"SecondPressWithin30msIsDebounced",
             Activation::Toggle,
             {{0, W::Press}, {20, W::Press}},
             {"start " + T},
             K::Recording,
             {"Debounced press for 'transcribe'"},
             {},
             true},
        Case{"CommandLineToggleIsNeverDebounced",
             Activation::Toggle,
             {{0, W::Press}, {20, W::CliToggle}},
             {"start " + T, "stop " + T},
             K::Processing},
        Case{"AnotherBindingCannotInterruptARecording",
             Activation::Toggle,
             {{0, W::Press}, {100, W::Press, P}},
             {"start " + T},
             K::Recording,
             {"Ignoring press for 'transcribe_with_post_process': another binding is recording"},
             {},
             true},
        Case{"PressWhileBusyStartsWhenProcessingFinishes",
             Activation::Toggle,
             {{0, W::Press}, {100, W::Press}, {200, W::Press}, {300, W::Finished}},
             {"start " + T, "stop " + T, "start " + T},
             K::Recording,
             {"Remembering press for 'transcribe': pipeline busy",
              "Pipeline drained; starting remembered press for 'transcribe'"},
             {},
             true},
        Case{"SecondPressWhileBusyForgetsTheQueuedStart",
             Activation::Toggle,
             {{0, W::Press}, {100, W::Press}, {200, W::Press}, {300, W::Press}, {400, W::Finished}},
             {"start " + T, "stop " + T},
             K::Idle,
             {"Forgetting remembered press for 'transcribe'"}},
        // A tap while busy in the hybrid mode queues a locked-on recording; the next press
        // takes it back, as in toggle mode. Push-to-talk queues nothing for a tap.
        Case{"HybridSecondPressWhileBusyForgetsTheQueuedStart",
             Activation::HoldOrToggle,
             {{0, W::Press},
              {500, W::Release},
              {600, W::Press},
              {700, W::Release},
              {800, W::Press},
              {850, W::Release},
              {900, W::Finished}},
             {"start " + T, "stop " + T},
             K::Idle,
             {"Forgetting remembered press for 'transcribe'"}},
        Case{"PushToTalkTapWhileBusyQueuesNothing",
             Activation::PushToTalk,
             {{0, W::Press},
              {500, W::Release},
              {600, W::Press},
              {700, W::Release},
              {800, W::Press},
              {850, W::Release},
              {900, W::Finished}},
             {"start " + T, "stop " + T},
             K::Idle},
        Case{"HoldWhileBusyIsForgotten",
             Activation::HoldOrToggle,
             {{0, W::Press}, {500, W::Release}, {600, W::Press}, {1000, W::Release}, {1100, W::Finished}},
             {"start " + T, "stop " + T},
             K::Idle,
             {"Forgetting remembered press for 'transcribe': released after a 400ms hold while busy"}},
        Case{"TapWhileBusyStartsLockedWhenProcessingFinishes",
             Activation::HoldOrToggle,
             {{0, W::Press}, {500, W::Release}, {600, W::Press}, {700, W::Release}, {800, W::Finished}},
             {"start " + T, "stop " + T, "start " + T},
             K::Recording,
             {"Tap (100ms) for 'transcribe' while busy: will start locked on when the pipeline drains"},
             {},
             true},
        Case{"OtherBindingWhileAPressIsRememberedNamesBothInThatOrder",
             Activation::Toggle,
             {{0, W::Press}, {100, W::Press}, {200, W::Press}, {300, W::Press, P}},
             {"start " + T, "stop " + T},
             K::Processing,
             {"Ignoring input for 'transcribe_with_post_process': 'transcribe' is already pending"}},
        Case{"CancelWhileRecordingReturnsToIdle",
             Activation::HoldOrToggle,
             {{0, W::Press}, {100, W::Release}, {200, W::Cancel}},
             {"start " + T},
             K::Idle},
        Case{"CancelWhileProcessingDropsTheRememberedPress",
             Activation::Toggle,
             {{0, W::Press}, {100, W::Press}, {200, W::Press}, {300, W::Cancel}, {400, W::Finished}},
             {"start " + T, "stop " + T},
             K::Idle},
        Case{"CancelWhileIdleStaysIdle", Activation::Toggle, {{0, W::Cancel}}, {}, K::Idle},
        Case{"StartThatDidNotRecordReturnsToIdleAndIgnoresTheRelease",
             Activation::PushToTalk,
             {{0, W::Press}, {500, W::Release}},
             {"start " + T},
             K::Idle,
             {"Start for 'transcribe' did not begin recording; staying idle"},
             {},
             false,
             false},
        Case{"BindingWithoutAnActionStaysIdle",
             Activation::Toggle,
             {{0, W::Press, "unknown"}},
             {},
             K::Idle,
             {"No action in ACTION_MAP for 'unknown'"}}),
    [](const ::testing::TestParamInfo<Case>& param_info) { return param_info.param.name; });

// The unit is the largest one that leaves at least one whole, and the fraction keeps its digits
// down to the nanosecond: 1500 ns is "1.5µs" and 1234567 ns is "1.234567ms". Negative durations
// are written as zero.
TEST(DebugDuration, WritesTheLargestUnitWithoutTrailingZeros) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0ns"},      {999ns, "999ns"},
      {1500ns, "1.5µs"}, {142'500'000ns, "142.5ms"},
      {120ms, "120ms"},  {1'234'567ns, "1.234567ms"},
      {30s, "30s"},      {-5ns, "0ns"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(debug_duration(duration), text);
}

// Runs the real loop on its own thread with the real clock. No message follows the release, so the
// stop can only come from the loop waking by itself when the hold-back ends.
TEST(CoordinatorLoop, StopsAPushToTalkRecordingOnceTheReleaseHoldBackExpires) {
  auto app = std::make_shared<InMemoryAppHandle>(InMemoryAppHandle::Options{.data_dir = "/nonexistent"});
  std::vector<std::string> calls;
  // Guards calls, which the loop thread writes while the test thread polls it.
  std::mutex calls_mutex;
  // Same idea as RecordingAction but safe across two threads, and without the hotkey, so the
  // entries need no trimming.
  struct LockedAction : ShortcutAction {
    std::vector<std::string>& calls;
    std::mutex& mutex;
    LockedAction(std::vector<std::string>& c, std::mutex& m) : calls(c), mutex(m) {}
    void start(AppHandle&, const std::string& id, const std::string&) override {
      std::lock_guard lock(mutex);
      calls.push_back("start " + id);
    }
    void stop(AppHandle&, const std::string& id, const std::string&) override {
      std::lock_guard lock(mutex);
      calls.push_back("stop " + id);
    }
  };
  auto action = std::make_shared<LockedAction>(calls, calls_mutex);
  auto channel = std::make_shared<CoordinatorChannel>();
  LogCapture log;
  // The lambda refers to locals of the test, so the thread has to be joined before they go out of
  // scope. The loop blocks until its channel closes, which is why it cannot run on the test's
  // thread.
  std::thread loop([&] {
    coordinator_loop(
        app, channel,
        CoordinatorHooks{[&](std::string_view) -> std::shared_ptr<ShortcutAction> { return action; },
                         [] { return true; }});
  });
  TranscriptionCoordinator coordinator(channel);
  // Press and release are queued back to back. The channel keeps their order, so the recording
  // starts before its release is looked at.
  coordinator.send_to_coordinator(T, "F9", true, Activation::PushToTalk, 0ns, false);
  coordinator.send_to_coordinator(T, "F9", false, Activation::PushToTalk, 0ns, false);
  // Compares the whole list under the lock, so a stop before the start or a doubled call does not
  // pass.
  auto stopped = [&] {
    std::lock_guard lock(calls_mutex);
    return calls == std::vector<std::string>{"start " + T, "stop " + T};
  };
  // Polls for up to 500 times 10 ms, about five seconds, and leaves as soon as the stop is seen,
  // so a slow machine does not fail the test and a fast one does not wait.
  for (int i = 0; i < 500 && !stopped(); ++i) std::this_thread::sleep_for(10ms);
  // Has to stay an EXPECT: an ASSERT would return with the thread still joinable, and destroying
  // such a std::thread terminates the process.
  EXPECT_TRUE(stopped());
  // Closing comes first, since join would otherwise wait forever on a loop that still expects
  // messages. The join in turn guarantees that the exit line is logged before it is looked for.
  channel->close();
  loop.join();
  EXPECT_TRUE(log.has({"Transcription coordinator exited"}));
  // Sending into the closed channel must end in a warning; nobody is left to receive the message.
  coordinator.send_processing_finished();
  EXPECT_TRUE(log.has({"[WARN]", "Transcription coordinator channel closed"}));
}

}  // namespace
}  // namespace parlen

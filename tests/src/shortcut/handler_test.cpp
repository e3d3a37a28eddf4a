/*
 * Checks where a shortcut event goes, judged by its binding id. The tests call
 * handle_shortcut_event directly, with no keyboard involved, and compare what the fixture's
 * recorded() list received. Dictation ids reach the coordinator together with the hold threshold,
 * while other ids start or stop an action.
 */
#include "src/shortcut/handler.h"

#include "tests/src/shortcut/shortcut_fixture.h"

namespace parlen::testing_shortcut {
namespace {

using namespace std::chrono_literals;

TEST(HoldThreshold, SplitsIntoSecondsAndNanoseconds) {
  struct Case {
    uint64_t ms;
    std::chrono::nanoseconds expected;
  };
  // 1500 ms becomes 1 s plus 500,000,000 ns; 1000 ms leaves no remainder.
  const Case cases[] = {{1500, 1s + 500'000'000ns}, {300, 300'000'000ns}, {0, 0ns}, {1000, 1s}};
  for (const Case& c : cases) EXPECT_EQ(hold_threshold_from_ms(c.ms), c.expected) << c.ms;
}

using HandlerTest = ShortcutFixture;

TEST_F(HandlerTest, DictationBindingsGoToTheCoordinatorWithTheCurrentSettings) {
  change([](AppSettings& s) { s.hold_threshold_ms = 1500; });
  handle_shortcut_event(*app_, "transcribe", "option+space", true);
  handle_shortcut_event(*app_, "transcribe_with_post_process", "option+shift+space", false);
  // The release carries the 1500 ms threshold as well, not just the press.
  EXPECT_EQ(recorded(), (std::vector<Recorded>{{"coordinator", "transcribe", "option+space", true, 1500ms},
                                               {"coordinator", "transcribe_with_post_process",
                                                "option+shift+space", false, 1500ms}}));
}

TEST_F(HandlerTest, OtherBindingsStartOnPressAndStopOnRelease) {
  handle_shortcut_event(*app_, "test", "f5", true);
  handle_shortcut_event(*app_, "test", "f5", false);
  // The threshold stays empty here, as only the coordinator's entries carry one.
  EXPECT_EQ(recorded(),
            (std::vector<Recorded>{{"start", "test", "f5", true, {}}, {"stop", "test", "f5", false, {}}}));
}

TEST_F(HandlerTest, CancelDoesNothingOutsideARecordingAndOnRelease) {
  handle_shortcut_event(*app_, "cancel", "escape", true);
  handle_shortcut_event(*app_, "cancel", "escape", false);
  EXPECT_TRUE(recorded().empty());
}

TEST_F(HandlerTest, BindingIdsAreCaseSensitive) {
  handle_shortcut_event(*app_, "Transcribe", "option+space", true);
  EXPECT_TRUE(recorded().empty()) << "not a dictation binding, and no action has that id";
}

TEST_F(HandlerTest, WithoutACoordinatorThePressIsDropped) {
  // Takes the place of the fixture's dispatch; a default-constructed one has no coordinator to
  // receive the press.
  app_->manage(std::make_shared<ShortcutDispatch>());
  handle_shortcut_event(*app_, "transcribe", "option+space", true);
  EXPECT_TRUE(recorded().empty());
}

}  // namespace
}  // namespace parlen::testing_shortcut

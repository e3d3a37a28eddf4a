/*
 * Checks what recording sends to the overlay and how sounds and recorders are chosen. Level events
 * come from a whole dictation through the fixture, while the throttle is fed plain timestamps
 * without any audio. The remaining tests call the free functions directly on the fixture's app and
 * host, without a manager.
 */
#include "src/audio_feedback/audio_feedback.h"
#include "src/managers/audio/recorder_assembly.h"
#include "src/overlay/overlay.h"
#include "tests/src/managers/audio/audio_test_fixture.h"

namespace parlen::testing_audio {
namespace {

// The switch is the overlay's own, set at start-up and by the style command.
TEST_F(AudioFixture, MicLevelsReachTheOverlayUnlessItIsOff) {
  make_manager();
  // A global that outlives the fixture, so the test sets it for itself; it is left off at the end.
  OVERLAY_EVENTS_ENABLED = true;
  ASSERT_TRUE(dictate(std::vector<float>(16000, 0.2f)).has_value());
  const auto levels = app_->events_named("mic-level");
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels[0].window_label, "recording_overlay");
  EXPECT_EQ(levels[0].payload.size(), 16u);

  // Events pile up in the app handle; without this the first dictation's levels would still be
  // found below.
  app_->clear_events();
  OVERLAY_EVENTS_ENABLED = false;
  ASSERT_TRUE(dictate(std::vector<float>(16000, 0.2f)).has_value());
  EXPECT_TRUE(app_->events_named("mic-level").empty());
}

TEST(MicLevelThrottle, LetsOneUpdateThroughPer90Milliseconds) {
  struct Step {
    int64_t now_ms;
    bool admitted;
  };
  // The gap must be more than 90 ms, counted from the last admitted update. Refused ones do not
  // move that mark: had 1'000'090 moved it, 1'000'091 would be refused. After 1'000'091 the next
  // to pass is 1'000'182, 91 ms on.
  const Step steps[] = {
      {1'000'000, true},   // the first update
      {1'000'033, false},  // the meter's next transform, 33 ms later
      {1'000'090, false},  // exactly 90 ms after the last one let through
      {1'000'091, true},  {1'000'100, false}, {999'000, false},  // the clock went back
      {1'000'182, true},
  };
  MicLevelThrottle throttle;
  for (const Step& step : steps) EXPECT_EQ(throttle.admit(step.now_ms), step.admitted) << step.now_ms;
}

TEST_F(AudioFixture, SoundPathsPerTheme) {
  struct Case {
    SoundTheme theme;
    bool stop;
    std::filesystem::path expected;
  };
  // No custom_stop.wav exists in the data folder, so the path is returned without the file having
  // to be there.
  const Case cases[] = {
      {SoundTheme::Marimba, false, root_ / "res" / "resources" / "marimba_start.wav"},
      {SoundTheme::Pop, true, root_ / "res" / "resources" / "pop_stop.wav"},
      {SoundTheme::Custom, true, root_ / "data" / "custom_stop.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_sound_path(*app_, c.theme, c.stop), c.expected);
}

TEST_F(AudioFixture, RecordingReadyGoesToTheOverlayOnly) {
  emit_recording_ready(*app_);
  const auto events = app_->events_named("recording-ready");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].window_label, "recording_overlay");
  EXPECT_TRUE(events[0].payload.is_null());
}

TEST_F(AudioFixture, RecorderAssemblyPerBackend) {
  struct Case {
    vad::VadBackend backend;
    size_t frame, normal, long_hangover;
  };
  // Hangovers count frames, so the smaller frame needs more of them for the same length, rounded
  // up: 15 frames of 480 are 7200 samples, which takes 29 frames of 256 (28.1), and 55 × 480 =
  // 26400 takes 104 (103.1).
  for (const Case c :
       {Case{vad::VadBackend::Silero, 480, 15, 55}, Case{vad::VadBackend::Builtin, 256, 29, 104}}) {
    auto recorder = create_audio_recorder(c.backend, *app_, 2, slot_, host_);
    ASSERT_TRUE(recorder.ok()) << recorder.error();
    EXPECT_EQ((*recorder)->frame_size(), c.frame);
    EXPECT_EQ((*recorder)->normal_hangover(), c.normal);
    EXPECT_EQ((*recorder)->long_hangover(), c.long_hangover);
    EXPECT_EQ((*recorder)->selected_channel(), 2u);
  }
}

}  // namespace
}  // namespace parlen::testing_audio

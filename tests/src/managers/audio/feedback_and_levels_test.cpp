#include "src/audio_feedback/audio_feedback.h"
#include "src/managers/audio/recorder_assembly.h"
#include "tests/src/managers/audio/audio_test_fixture.h"

namespace parlen::testing_audio {
namespace {

TEST_F(AudioFixture, MicLevelsReachTheOverlayUnlessItIsOff) {
  make_manager();
  set_overlay_enabled(true);
  ASSERT_TRUE(dictate(std::vector<float>(16000, 0.2f)).has_value());
  const auto levels = app_->events_named("mic-level");
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels[0].window_label, "recording_overlay");
  EXPECT_EQ(levels[0].payload.size(), 16u);

  app_->clear_events();
  set_overlay_enabled(false);
  ASSERT_TRUE(dictate(std::vector<float>(16000, 0.2f)).has_value());
  EXPECT_TRUE(app_->events_named("mic-level").empty());
  set_overlay_enabled(true);
}

TEST_F(AudioFixture, MicLevelEventsAreRateLimited) {
  set_overlay_enabled(true);
  const std::vector<float> levels(16, 0.5f);
  emit_mic_level(*app_, levels);
  emit_mic_level(*app_, levels);  // within 32 ms of the first
  EXPECT_LE(app_->events_named("mic-level").size(), 1u);
}

TEST_F(AudioFixture, SoundPathsPerTheme) {
  struct Case {
    SoundTheme theme;
    bool stop;
    std::filesystem::path expected;
  };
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

// The stop of a dictation as the user sees and hears it: tray and overlay turn to transcribing
// (or the live overlay to its working phase), the mute of the recording is lifted, the stop
// sound plays, and a microphone that wakes only after the stop neither sounds the start nor mutes.

#include <gtest/gtest.h>

#include "src/lib/commands/app_command_set.h"
#include "tests/src/actions/desktop_fakes.h"
#include "tests/src/actions/dictation_fixture.h"
#include "tests/src/lib/commands/call_command.h"

namespace parlen::testing_dictation {
namespace {

using nlohmann::ordered_json;

std::vector<std::string> overlay_words(const InMemoryAppHandle& app) {
  std::vector<std::string> words;
  for (const auto& event : app.events_named("show-overlay"))
    words.push_back(event.payload.get<std::string>());
  return words;
}

std::vector<ordered_json> stream_phases(const InMemoryAppHandle& app) {
  std::vector<ordered_json> phases;
  for (const auto& event : app.events_named("stream-phase-event")) phases.push_back(event.payload);
  return phases;
}

struct OverlayCase {
  const char* name;
  bool streaming_model;
  OverlayStyle style;
  // The overlay's words from the start to the end of the transcription, and the live overlay's
  // phases meanwhile.
  std::vector<std::string> words;
  std::vector<ordered_json> phases;
};

void PrintTo(const OverlayCase& c, std::ostream* os) {
  *os << c.name;
}

const ordered_json kTranscribingPhase = {{"phase", "working"}, {"kind", "transcribing"}};

class StopOverlay : public DictationFixture, public ::testing::WithParamInterface<OverlayCase> {
 protected:
  void SetUp() override {
    start(GetParam().streaming_model ? EngineKind::StreamingParakeet : EngineKind::Scripted);
    settings([](AppSettings& s) { s.overlay_style = GetParam().style; });
    desktop_.install(*app_, root_ / "res");
  }
  DesktopFakes desktop_;
};

// A live overlay whose preview streams shows the transcribing phase in place (the page reads
// the phase event); every other overlay is shown again in its transcribing state, and an
// overlay switched off shows nothing.
TEST_P(StopOverlay, TurnsToTranscribingTheWayTheOverlayShowsIt) {
  const OverlayCase& c = GetParam();
  if (c.streaming_model) {
    record(parakeet_test::test_audio(1.0));
    ASSERT_TRUE(eventually([&] { return transcription_->stream_active(); })) << "the preview never streamed";
    ASSERT_TRUE(finish_dictation());
  } else {
    // The engine holds the text back, so the tray and the overlay are seen mid-transcription.
    gate_->close();
    record(std::vector<float>(24000, 0.25f));
    stop();
    ASSERT_TRUE(gate_->wait_running());
    app_->drain_main_thread();
    EXPECT_TRUE(desktop_.tray_shows("tray_transcribing.png")) << desktop_.tray->image.path;
    EXPECT_EQ(*desktop_.panel()->is_visible(), c.style != OverlayStyle::None);
    gate_->release();
    ASSERT_TRUE(wait_session_end());
    app_->drain_main_thread();
  }
  EXPECT_EQ(overlay_words(*app_), c.words);
  EXPECT_EQ(stream_phases(*app_), c.phases);
}

INSTANTIATE_TEST_SUITE_P(
    Dictation, StopOverlay,
    ::testing::Values(
        OverlayCase{"Minimal", false, OverlayStyle::Minimal, {"recording", "transcribing"}, {}},
        // The model cannot stream, so the live overlay has no preview to work in.
        OverlayCase{"LiveWithoutStream", false, OverlayStyle::Live, {"recording", "transcribing"}, {}},
        OverlayCase{"LiveStreaming", true, OverlayStyle::Live, {"streaming"}, {kTranscribingPhase}},
        OverlayCase{"None", false, OverlayStyle::None, {}, {}}),
    [](const ::testing::TestParamInfo<OverlayCase>& param_info) {
      return std::string(param_info.param.name);
    });

// Feedback sounds the test can tell apart: the start sound above zero, the stop sound below it.
class StopFeedback : public DictationFixture {
 protected:
  void SetUp() override {
    start(EngineKind::Scripted);
    ASSERT_TRUE(whisper_test::write_wav16((root_ / "data" / "custom_start.wav").string(),
                                          std::vector<float>(1600, 0.5f)));
    ASSERT_TRUE(whisper_test::write_wav16((root_ / "data" / "custom_stop.wav").string(),
                                          std::vector<float>(1600, -0.5f)));
  }
  // "start" or "stop" for each sound played, in the order they ended.
  std::vector<std::string> sounds() const {
    std::vector<std::string> played;
    for (const auto& playback : host_->playbacks()) {
      double sum = 0;
      for (float s : playback.samples) sum += s;
      played.push_back(sum > 0 ? "start" : "stop");
    }
    return played;
  }
  // Calls a command as a page would, and waits for its answer.
  testing_commands::Answer call(const std::string& name, const std::string& body) {
    static const std::shared_ptr<InvokeDispatch> dispatch = build_app_dispatch();
    return testing_commands::call_command(*dispatch, app_, name, body);
  }
};

TEST_F(StopFeedback, TheStopSoundFollowsTheStartSound) {
  settings([](AppSettings& s) {
    s.audio_feedback = true;
    s.sound_theme = SoundTheme::Custom;
  });
  record(std::vector<float>(24000, 0.25f));
  ASSERT_TRUE(eventually([&] { return sounds().size() == 1; })) << "no start sound";
  ASSERT_TRUE(finish_dictation());
  ASSERT_TRUE(app_->wait_for_detached_work(60s));
  EXPECT_EQ(sounds(), (std::vector<std::string>{"start", "stop"}));
  expect_stored_and_pasted("scripted words");
}

struct MuteCase {
  bool muted_before;
  bool muted_after;
};

// With the microphone always on, the stream stays open after the dictation: only the stop
// gives the output its sound back, unless it was muted before the recording.
TEST_F(StopFeedback, TheStopLiftsTheRecordingsMute) {
  settings([](AppSettings& s) { s.mute_while_recording = true; });
  ASSERT_TRUE(call("update_microphone_mode", R"({"alwaysOn": true})").ok);
  for (const MuteCase c : {MuteCase{false, false}, MuteCase{true, true}}) {
    SCOPED_TRACE(c.muted_before ? "muted before" : "sounding before");
    host_->set_muted_state(c.muted_before);
    const int calls = host_->mute_calls();
    record(std::vector<float>(24000, 0.25f));
    ASSERT_TRUE(eventually([&] { return host_->mute_calls() > calls; })) << "the recording never muted";
    EXPECT_TRUE(host_->muted());
    ASSERT_TRUE(finish_dictation());
    EXPECT_TRUE(audio_->stream_open());
    EXPECT_EQ(host_->muted(), c.muted_after);
  }
}

// The microphone delivers its first samples only after the stop, before the transcription task
// has got round to stopping the recorder (held here at its first step): that recording is over,
// so neither its start sound nor its mute comes; the stop sound does.
TEST_F(StopFeedback, AMicrophoneThatWakesAfterTheStopNeitherSoundsTheStartNorMutes) {
  settings([](AppSettings& s) {
    s.audio_feedback = true;
    s.sound_theme = SoundTheme::Custom;
    s.mute_while_recording = true;
  });
  toggle();
  ASSERT_TRUE(eventually([&] { return audio_->is_recording(); }));
  log_.hold_at("Starting async transcription task");
  stop();
  ASSERT_TRUE(log_.wait_held()) << "the transcription task never started";
  host_->feed(std::vector<float>(4800, 0.25f));
  host_->wait_until_fed();
  ASSERT_TRUE(eventually([&] {
    return log_.has({"Microphone became ready for an inactive recording"}) ||
           log_.has({"Microphone is receiving samples; recording is ready"});
  })) << "the samples never reached the recording";
  log_.release();
  ASSERT_TRUE(wait_session_end());
  app_->drain_main_thread();
  ASSERT_TRUE(app_->wait_for_detached_work(60s));
  EXPECT_EQ(sounds(), std::vector<std::string>{"stop"});
  EXPECT_FALSE(host_->muted());
  EXPECT_EQ(host_->mute_calls(), 0);
  expect_stored_and_pasted("scripted words");
}

}  // namespace
}  // namespace parlen::testing_dictation

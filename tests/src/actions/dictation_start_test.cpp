// The start of a dictation through the coordinator: which capture mode the recorder gets, what a
// failed start leaves behind, and the bound on waiting for a live preview's final text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "src/audio_toolkit/audio/wav_reader.h"
#include "tests/src/actions/desktop_fakes.h"
#include "tests/src/actions/dictation_fixture.h"

namespace parlen::testing_dictation {
namespace {

constexpr size_t kRate = 16000;

// One second of quiet, one second of a steady tone the detector takes for speech, three
// seconds of quiet: what the recorder keeps of it shows how it was asked to capture.
std::vector<float> speech_between_silences() {
  std::vector<float> audio(kRate, 0.0f);
  for (size_t i = 0; i < kRate; ++i)
    audio.push_back(0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * double(i) / kRate)));
  audio.resize(audio.size() + 3 * kRate, 0.0f);
  return audio;
}

struct CaptureCase {
  const char* name;
  bool streaming_model;
  bool vad_enabled;
  // Bounds of the samples kept, in milliseconds.
  size_t min_ms;
  size_t max_ms;
};

void PrintTo(const CaptureCase& c, std::ostream* os) {
  *os << c.name;
}

class CaptureModes : public DictationFixture, public ::testing::WithParamInterface<CaptureCase> {
 protected:
  void SetUp() override {
    start(GetParam().streaming_model ? EngineKind::StreamingParakeet : EngineKind::Scripted);
    settings([](AppSettings& s) { s.vad_enabled = GetParam().vad_enabled; });
    // Five seconds would overflow the recorder's two-second ring if played all at once.
    host_->set_pace(10.0);
  }
};

// Without the detector everything is kept (mode 0); with it, the recording keeps the speech with
// the detector's lead-in and its normal hang-over (mode 1), or the long hang-over of a model
// that streams (mode 2), whose preview must not lose a pause-separated word.
TEST_P(CaptureModes, FollowTheDetectorSettingAndTheModelsStreaming) {
  const CaptureCase& c = GetParam();
  const std::vector<float> audio = speech_between_silences();
  record(audio);
  ASSERT_TRUE(finish_dictation());
  const auto rows = entries();
  ASSERT_EQ(rows.size(), 1u);
  auto saved = read_wav_samples(history_->recordings_dir() / rows[0].file_name);
  ASSERT_TRUE(saved.ok()) << saved.error();
  const size_t kept_ms = saved.value().size() * 1000 / kRate;
  EXPECT_GE(kept_ms, c.min_ms);
  EXPECT_LE(kept_ms, c.max_ms);
}

INSTANTIATE_TEST_SUITE_P(Dictation, CaptureModes,
                         ::testing::Values(
                             // Everything played, up to the recorder's last whole frame.
                             CaptureCase{"NoDetector", false, false, 5000, 5020},
                             CaptureCase{"NoDetectorStreaming", true, false, 5000, 5020},
                             // One second of speech, 450 ms before it, 450 ms after it (a frame either way).
                             CaptureCase{"Detector", false, true, 1850, 1950},
                             // The same speech with 1650 ms after it.
                             CaptureCase{"DetectorStreaming", true, true, 3050, 3150}),
                         [](const ::testing::TestParamInfo<CaptureCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// A desktop's overlay panel and tray icon beside the dictation; main-thread jobs (the overlay's
// show among them) wait until the test drains them, as behind a busy main loop.
class StartUndo : public DictationFixture {
 protected:
  void SetUp() override {
    start(EngineKind::StreamingParakeet);
    settings([](AppSettings& s) { s.overlay_style = OverlayStyle::Live; });
    desktop_.install(*app_, root_ / "res");
  }
  platform::shell::FakeWindow* panel() { return desktop_.panel(); }

  DesktopFakes desktop_;
};

// Everything the start set up before the microphone refused is taken down again: the preview, the
// overlay (even when the main loop shows it only after the refusal) and the tray's recording state.
TEST_F(StartUndo, AStartTheMicrophoneRefusesLeavesNoPreviewOverlayOrRecordingTray) {
  host_->fail_build("No input device found");
  toggle();
  ASSERT_TRUE(eventually([&] { return !app_->events_named("recording-error").empty(); }));
  ASSERT_TRUE(eventually([&] { return log_.has({"did not begin recording; staying idle"}); }));
  EXPECT_TRUE(eventually([&] { return !transcription_->live_preview_running(); }));
  EXPECT_FALSE(transcription_->stream_active());
  // The main loop gets round to its queue, and the hide's delay passes.
  app_->drain_main_thread();
  ASSERT_TRUE(app_->wait_for_detached_work(60s));
  app_->drain_main_thread();
  EXPECT_FALSE(*panel()->is_visible()) << "the overlay stays up after a start that failed";
  std::vector<std::string> overlay_events;
  for (const auto& event : app_->events())
    if (event.name == "show-overlay" || event.name == "hide-overlay") overlay_events.push_back(event.name);
  EXPECT_EQ(overlay_events, (std::vector<std::string>{"show-overlay", "hide-overlay"}));
  EXPECT_TRUE(desktop_.tray_shows("tray_idle.png")) << desktop_.tray->image.path;
  EXPECT_FALSE(std::any_of(desktop_.tray->menu.begin(), desktop_.tray->menu.end(),
                           [](const auto& e) { return e.id == "cancel"; }));

  // The next start, with a microphone, shows the overlay and the recording tray.
  host_->fail_build(std::nullopt);
  record(std::vector<float>(24000, 0.25f));
  app_->drain_main_thread();
  EXPECT_TRUE(*panel()->is_visible());
  EXPECT_TRUE(desktop_.tray_shows("tray_recording.png")) << desktop_.tray->image.path;
  ASSERT_TRUE(finish_dictation());
}

// Two dictations in a row over the desktop's overlay panel, with a quick engine.
class BackToBack : public DictationFixture {
 protected:
  void SetUp() override {
    start(EngineKind::Scripted);
    desktop_.install(*app_, root_ / "res");
  }
  platform::shell::FakeWindow* panel() { return desktop_.panel(); }

  DesktopFakes desktop_;
};

// The next dictation starts within the 300 ms the last one's overlay waits before hiding, while
// the main loop is busy: its show is still queued when the pending hide wakes up and queues its
// own. The show, which came after the hide, wins: the panel stays up while the new recording
// runs, and goes once that dictation ends.
TEST_F(BackToBack, ADictationStartedWhileTheLastOnesHideWaitsKeepsItsOverlay) {
  record(std::vector<float>(8000, 0.25f));
  app_->drain_main_thread();
  ASSERT_TRUE(*panel()->is_visible());
  // The paste runs on the main thread, and with it the hide of the overlay.
  ASSERT_TRUE(finish_dictation());
  ASSERT_EQ(pasted(), std::vector<std::string>{"scripted words"});

  // The main loop stays busy: the next start's show waits in its queue while the hide's delay passes.
  record(std::vector<float>(8000, 0.25f));
  ASSERT_TRUE(app_->wait_for_detached_work(60s));
  app_->drain_main_thread();
  EXPECT_TRUE(audio_->is_recording());
  EXPECT_TRUE(*panel()->is_visible()) << "the new recording runs with no overlay";

  ASSERT_TRUE(finish_dictation());
  ASSERT_TRUE(app_->wait_for_detached_work(60s));
  app_->drain_main_thread();
  EXPECT_FALSE(*panel()->is_visible()) << "the overlay stays up after the dictation ended";
}

class LiveFinalizeBound : public DictationFixture {
 protected:
  void SetUp() override {
    start(EngineKind::StreamingParakeet);
    settings([](AppSettings& s) { s.overlay_style = OverlayStyle::Live; });
  }
};

// A preview that never answers (here it waits behind a model load that does not end) is given
// 30 s: then the dictation reports the time-out, keeps its recording with an empty row, and
// does not fall back to a batch run.
TEST_F(LiveFinalizeBound, APreviewThatNeverAnswersTimesOutWithoutABatchRun) {
  auto load = transcription_->try_claim_loading();
  ASSERT_TRUE(load);
  record(std::vector<float>(24000, 0.25f));
  ASSERT_TRUE(transcription_->live_preview_running());
  stop();
  ASSERT_TRUE(eventually([&] { return finished_sessions() >= sessions_started_; }, 120s));
  app_->drain_main_thread();
  const std::string timeout = "Timed out waiting 30s for live transcription to finalize";
  const auto errors = app_->events_named("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, timeout);
  EXPECT_TRUE(log_.has({"ERROR", "Transcription failed: " + timeout}));
  EXPECT_FALSE(log_.has({"Audio vector length:"}));
  EXPECT_FALSE(transcription_->stream_active());
  const auto rows = entries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].transcription_text, "");
  EXPECT_TRUE(pasted().empty());

  // Once the load ends the late preview gives the engine back for the next dictation.
  load.reset();
  EXPECT_TRUE(
      eventually([&] { return !transcription_->live_preview_running() && transcription_->has_engine(); }));
}

}  // namespace
}  // namespace parlen::testing_dictation

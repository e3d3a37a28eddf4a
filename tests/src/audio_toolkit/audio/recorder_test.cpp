#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fake/audio/fake_audio_host.h"
#include "src/audio_toolkit/audio/recorder.h"
#include "src/audio_toolkit/vad/smoothed_vad.h"
#include "tests/src/managers/history/log_capture.h"
#include "tests/support/eventually.h"

namespace parlen::audio {
namespace {

using platform::fake::FakeAudioHost;

// Voiced when the frame's first sample is above 0.1.
class ThresholdVad : public vad::VoiceActivityDetector {
 public:
  explicit ThresholdVad(size_t frame) : frame_(frame) {}
  Result<vad::VadFrame> push_frame(std::span<const float> s) override {
    if (s.size() != frame_) return make_error("expected frame");
    return s[0] > 0.1f ? vad::VadFrame::Speech(s) : vad::VadFrame::Noise();
  }
  size_t frame_size() const override { return frame_; }
  void reset() override {}

 private:
  size_t frame_;
};

struct Harness {
  explicit Harness(uint32_t rate = 16000, bool with_detector = false)
      : host(FakeAudioHost::with_microphone(rate)) {
    RecorderParts parts;
    parts.host = host;
    if (with_detector) {
      detector = std::make_shared<SharedDetector>();
      detector->detector =
          std::make_unique<vad::SmoothedVad>(std::make_unique<ThresholdVad>(480), 450, 450, 60);
      parts.detector = detector;
      parts.detector_frame_size = 480;
      parts.normal_hangover = 15;
      parts.long_hangover = 55;
    }
    parts.samples_callback = std::make_shared<SamplesCallback>([this](std::span<const float> s) {
      std::lock_guard lock(mutex);
      streamed.insert(streamed.end(), s.begin(), s.end());
    });
    parts.level_callback =
        std::make_shared<LevelCallback>([this](const std::vector<float>&) { ++level_calls; });
    recorder = std::make_unique<AudioRecorder>(std::move(parts));
  }

  std::shared_ptr<FakeAudioHost> host;
  std::shared_ptr<SharedDetector> detector;
  std::unique_ptr<AudioRecorder> recorder;
  std::mutex mutex;
  std::vector<float> streamed;
  std::atomic<int> level_calls{0};
};

TEST(AudioRecorder, ClosedRecorderRefuses) {
  Harness h;
  EXPECT_EQ(h.recorder->start(0).error(), "Recorder is not open");
  EXPECT_EQ(h.recorder->stop().error(), "Recorder is not open");
  h.host->set_default_input(std::nullopt);
  EXPECT_EQ(h.recorder->rebuild_capture_stream(std::nullopt).error(), "No input device found");
}

TEST(AudioRecorder, OpenFailuresCarryTheStreamText) {
  Harness h;
  h.host->fail_build("Permission denied by the sound server");
  auto result = h.recorder->rebuild_capture_stream(std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to build input stream: Permission denied by the sound server");
  EXPECT_EQ(h.recorder->last_error_kind(), RecorderErrorKind::PermissionDenied);
  EXPECT_FALSE(h.recorder->is_open());
  h.host->fail_build("busy");
  ASSERT_FALSE(h.recorder->rebuild_capture_stream(std::nullopt).ok());
  EXPECT_EQ(h.recorder->last_error_kind(), RecorderErrorKind::Generic);
}

TEST(AudioRecorder, RecordsWholeFramesAtEachRate) {
  struct Case {
    uint32_t rate;
    size_t input;
    size_t expected;
  };
  for (const Case c : {Case{16000, 16000, 16320}, Case{48000, 48000, 16320}, Case{16000, 960, 960}}) {
    Harness h(c.rate);
    ASSERT_TRUE(h.recorder->rebuild_capture_stream(std::nullopt).ok());
    auto first = h.recorder->start(0);
    ASSERT_TRUE(first.ok());
    h.host->feed(std::vector<float>(c.input, 0.2f));
    EXPECT_TRUE(first->recv().has_value());  // audio of the recording was processed
    h.host->wait_until_fed();
    auto samples = h.recorder->stop();
    ASSERT_TRUE(samples.ok());
    EXPECT_EQ(samples->size(), c.expected) << c.rate;
    std::lock_guard lock(h.mutex);
    EXPECT_EQ(h.streamed, *samples);  // the live preview saw exactly the recording
  }
}

TEST(AudioRecorder, StopBeforeAudioClosesTheFirstSamplesChannel) {
  Harness h;
  ASSERT_TRUE(h.recorder->rebuild_capture_stream(std::nullopt).ok());
  auto first = h.recorder->start(0);
  ASSERT_TRUE(first.ok());
  auto samples = h.recorder->stop();
  ASSERT_TRUE(samples.ok());
  EXPECT_TRUE(samples->empty());
  EXPECT_FALSE(first->recv().has_value());
}

TEST(AudioRecorder, SecondStartRestartsTheRecording) {
  Harness h;
  ASSERT_TRUE(h.recorder->rebuild_capture_stream(std::nullopt).ok());
  auto first = h.recorder->start(0);
  h.host->feed(std::vector<float>(4800, 0.2f));
  h.host->wait_until_fed();
  ASSERT_TRUE(first->recv().has_value());
  auto second = h.recorder->start(0);
  ASSERT_TRUE(second.ok());
  h.host->feed(std::vector<float>(960, 0.3f));
  h.host->wait_until_fed();
  auto samples = h.recorder->stop();
  ASSERT_TRUE(samples.ok());
  // Samples still waiting in the ring at the second start belong to the new recording, but
  // what the first one had collected (at least one slice) is gone.
  EXPECT_LE(std::count(samples->begin(), samples->end(), 0.2f), 4800 - 800);
  EXPECT_EQ(samples->size() % 480, 0u);
  EXPECT_EQ(std::count(samples->begin(), samples->end(), 0.3f), 960);
}

TEST(AudioRecorder, VoiceGateKeepsSpeechWithLeadIn) {
  Harness h(16000, true);
  ASSERT_TRUE(h.recorder->rebuild_capture_stream(std::nullopt).ok());
  auto first = h.recorder->start(1);
  ASSERT_TRUE(first.ok());
  std::vector<float> audio(20 * 480, 0.0f);   // 20 silent frames
  audio.insert(audio.end(), 10 * 480, 0.5f);  // 10 voiced frames
  audio.insert(audio.end(), 40 * 480, 0.0f);  // 40 silent frames
  h.host->feed(audio);
  h.host->wait_until_fed();
  auto samples = h.recorder->stop();
  ASSERT_TRUE(samples.ok());
  // Speech starts at the second voiced frame with 15 frames of lead-in before it (16 at once),
  // then the 8 remaining voiced frames and 15 frames of hangover.
  EXPECT_EQ(samples->size(), (16 + 8 + 15) * 480u);
}

// The detector takes frames a few at a time: speech that runs up to the stop keeps its last
// frames, however many were still waiting for the detector (31 frames: one waits at the stop).
TEST(AudioRecorder, SpeechUpToTheStopKeepsItsLastFrames) {
  Harness h(16000, true);
  ASSERT_TRUE(h.recorder->rebuild_capture_stream(std::nullopt).ok());
  auto first = h.recorder->start(1);
  ASSERT_TRUE(first.ok());
  std::vector<float> audio(20 * 480, 0.0f);   // 20 silent frames
  audio.insert(audio.end(), 11 * 480, 0.5f);  // 11 voiced frames, the last one at the stop
  h.host->feed(audio);
  h.host->wait_until_fed();
  auto samples = h.recorder->stop();
  ASSERT_TRUE(samples.ok());
  // 16 frames at the onset (the second voiced frame and its lead-in), then the 9 voiced after it.
  EXPECT_EQ(samples->size(), (16 + 9) * 480u);
}

TEST(AudioRecorder, LongHangoverForLivePreview) {
  Harness h(16000, true);
  ASSERT_TRUE(h.recorder->rebuild_capture_stream(std::nullopt).ok());
  auto first = h.recorder->start(2);
  std::vector<float> audio(2 * 480, 0.5f);
  audio.insert(audio.end(), 80 * 480, 0.0f);
  h.host->feed(audio);
  h.host->wait_until_fed();
  auto samples = h.recorder->stop();
  ASSERT_TRUE(samples.ok());
  EXPECT_EQ(samples->size(), (2 + 55) * 480u);
}

TEST(AudioRecorder, RingOverflowLosesSamplesButKeepsRecording) {
  Harness h;
  ASSERT_TRUE(h.recorder->rebuild_capture_stream(std::nullopt).ok());
  auto first = h.recorder->start(0);
  h.host->feed(std::vector<float>(5 * 16000, 0.2f), 5 * 16000);  // one buffer larger than the two-second ring
  h.host->wait_until_fed();
  auto samples = h.recorder->stop();
  ASSERT_TRUE(samples.ok());
  EXPECT_GE(samples->size(), 16000u);
  EXPECT_LE(samples->size(), 2 * 16000u + 480);
}

TEST(AudioRecorder, PauseTimeoutEndsTheWorkerAndRebuildReplacesIt) {
  Harness h;
  ASSERT_TRUE(h.recorder->rebuild_capture_stream(std::nullopt).ok());
  auto first = h.recorder->start(0);
  h.host->feed(std::vector<float>(960, 0.2f));
  h.host->wait_until_fed();
  h.host->stall(true);
  auto samples = h.recorder->stop();  // waits two seconds for the silent callback
  ASSERT_TRUE(samples.ok());
  EXPECT_EQ(samples->size(), 960u);
  EXPECT_TRUE(h.recorder->stream_failed()->load());
  EXPECT_FALSE(h.recorder->stream_running());
  EXPECT_FALSE(h.recorder->start(0).ok());
  h.host->stall(false);
  ASSERT_TRUE(h.recorder->rebuild_capture_stream(std::nullopt).ok());
  EXPECT_TRUE(h.recorder->stream_running());
  EXPECT_TRUE(h.recorder->start(0).ok());
}

TEST(AudioRecorder, HealthyRebuildIsANoOpAndCloseKeepsTheRecorder) {
  Harness h;
  ASSERT_TRUE(h.recorder->rebuild_capture_stream(std::nullopt).ok());
  const int built = h.host->streams_built();
  ASSERT_TRUE(h.recorder->rebuild_capture_stream(platform::audio::DeviceHandle{"other", false}).ok());
  EXPECT_EQ(h.host->streams_built(), built);
  h.recorder->close();
  EXPECT_EQ(h.host->running_streams(), 0);
  EXPECT_EQ(h.recorder->start(0).error(), "Recorder is not open");
  ASSERT_TRUE(h.recorder->rebuild_capture_stream(std::nullopt).ok());
  EXPECT_EQ(h.host->running_streams(), 1);
}

// Audio captured while no recording runs is thrown away unheard: no level bars, nothing for the
// live preview, nothing in the next recording. A recording's audio makes both flow.
TEST(AudioRecorder, IdleAudioIsDroppedAndOnlyARecordingsAudioFlows) {
  LogCapture log;  // tells when the worker has drained the idle audio
  Harness h;
  ASSERT_TRUE(h.recorder->rebuild_capture_stream(std::nullopt).ok());
  // One slice (50 ms at 16 kHz) in one buffer: the worker's first read takes all of it.
  h.host->feed(std::vector<float>(800, 0.7f));
  h.host->wait_until_fed();
  ASSERT_TRUE(parlen_test::eventually([&] { return log.has({"first audio samples arrived"}); }));
  auto first = h.recorder->start(0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(h.level_calls.load(), 0);
  {
    std::lock_guard lock(h.mutex);
    EXPECT_TRUE(h.streamed.empty());
  }
  h.host->feed(std::vector<float>(8000, 0.2f));
  EXPECT_TRUE(first->recv().has_value());
  h.host->wait_until_fed();
  auto samples = h.recorder->stop();
  ASSERT_TRUE(samples.ok());
  EXPECT_EQ(std::count(samples->begin(), samples->end(), 0.7f), 0);
  EXPECT_EQ(std::count(samples->begin(), samples->end(), 0.2f), 8000);
  EXPECT_GT(h.level_calls.load(), 0);
  std::lock_guard lock(h.mutex);
  EXPECT_EQ(h.streamed, *samples);
}

}  // namespace
}  // namespace parlen::audio

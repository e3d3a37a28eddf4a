/*
 * Drives the voice detectors frame by frame and checks which frames come back as speech. The
 * smoothing tests replace the inner detector with a script of decisions, so that each expected
 * count follows from the onset, prefill and hangover lengths alone. The model and built-in
 * detectors instead run on a recorded sentence, on silence and on faint noise, and must be reset
 * between recordings because they carry state from frame to frame. Helpers load the audio,
 * generate the noise and measure the share of speech frames.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <deque>
#include <filesystem>
#include <random>

#include "src/audio_toolkit/vad/builtin_vad.h"
#include "src/audio_toolkit/vad/silero_vad.h"
#include "src/audio_toolkit/vad/smoothed_vad.h"

namespace parlen::vad {
namespace {

// Answers from a script of voiced / unvoiced decisions, one per frame.
class ScriptedVad : public VoiceActivityDetector {
 public:
  // The script is borrowed, not owned: it must outlive the detector, and tests may add decisions
  // to it after construction.
  explicit ScriptedVad(std::deque<bool>* script, size_t frame = 480) : script_(script), frame_(frame) {}
  Result<VadFrame> push_frame(std::span<const float> s) override {
    // An exhausted script gives an error instead of a decision, which is how a failing inner
    // detector is simulated.
    if (script_->empty()) return make_error("script ended");
    const bool voiced = script_->front();
    script_->pop_front();
    return voiced ? VadFrame::Speech(s) : VadFrame::Noise();
  }
  size_t frame_size() const override { return frame_; }
  void reset() override {}

 private:
  std::deque<bool>* script_;
  size_t frame_;
};

// The detector inside vad points at script. Members are destroyed in reverse order, so script must
// stay declared before vad to outlive it.
struct Smoothed {
  std::deque<bool> script;
  SmoothedVad vad{std::make_unique<ScriptedVad>(&script), 450, 450, 60};
  std::vector<float> frame = std::vector<float>(480, 0.1f);

  // Pushes one frame with the given decision; returns the kept sample count (0 for noise).
  size_t push(bool voiced) {
    // The decision is queued right before the frame that consumes it, so the script holds one
    // entry per push and is empty again afterwards.
    script.push_back(voiced);
    auto r = vad.push_frame(frame);
    EXPECT_TRUE(r.ok());
    return r->speech ? r->samples.size() : 0;
  }
};

TEST(SmoothedVad, FrameCountsFromDurations) {
  struct Case {
    size_t frame, prefill, hangover, onset, long_hangover;
  };
  // Durations are rounded up to whole frames at 16 kHz. A 480-sample frame lasts 30 ms: 450 / 30 =
  // 15 and 60 / 30 = 2. A 256-sample frame lasts 16 ms: 450 / 16 = 28.1 gives 29, 60 / 16 = 3.75
  // gives 4, and 1650 / 16 = 103.1 gives 104.
  for (const Case c : {Case{480, 15, 15, 2, 55}, Case{256, 29, 29, 4, 104}}) {
    std::deque<bool> script;
    SmoothedVad vad(std::make_unique<ScriptedVad>(&script, c.frame), 450, 450, 60);
    EXPECT_EQ(vad.prefill_frames(), c.prefill);
    EXPECT_EQ(vad.hangover_frames(), c.hangover);
    EXPECT_EQ(vad.onset_frames(), c.onset);
    EXPECT_EQ(ms_to_frames(1650, c.frame), c.long_hangover);
  }
}

TEST(SmoothedVad, OnsetBringsTheLeadIn) {
  Smoothed s;
  for (int i = 0; i < 14; ++i) EXPECT_EQ(s.push(false), 0u);
  // Onset needs two voiced frames in a row, so the first one is withheld and comes out together
  // with the lead-in on the second.
  EXPECT_EQ(s.push(true), 0u);
  EXPECT_EQ(s.push(true), 16u * 480);  // 14 silent + 2 voiced, capped at prefill + 1
  // With no silence before it, the lead-in is just the two voiced frames themselves.
  Smoothed fresh;
  EXPECT_EQ(fresh.push(true), 0u);
  EXPECT_EQ(fresh.push(true), 2u * 480);
}

TEST(SmoothedVad, UnvoicedFrameResetsTheOnset) {
  Smoothed s;
  EXPECT_EQ(s.push(true), 0u);
  // Without the reset, the next voiced frame would be the second one counted and would already
  // start speech.
  EXPECT_EQ(s.push(false), 0u);
  EXPECT_EQ(s.push(true), 0u);
  EXPECT_GT(s.push(true), 0u);
}

TEST(SmoothedVad, HangoverKeepsThenEnds) {
  Smoothed s;
  s.push(true);
  s.push(true);
  // The hangover is 15 frames. Each unvoiced frame within it is returned alone, 480 samples, since
  // the lead-in has already gone out.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(s.push(false), 480u) << i;
  EXPECT_EQ(s.push(false), 0u);  // the 16th unvoiced frame ends speech
  EXPECT_FALSE(s.vad.snapshot()->in_speech);
}

TEST(SmoothedVad, VoicedFrameRestoresTheHangover) {
  Smoothed s;
  s.push(true);
  s.push(true);
  // Ten unvoiced frames leave 5 of the 15. The voiced frame after them must bring back the full
  // 15, otherwise the loop below would fail at its sixth push.
  for (int i = 0; i < 10; ++i) s.push(false);
  EXPECT_EQ(s.push(true), 480u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(s.push(false), 480u);
  EXPECT_EQ(s.push(false), 0u);
}

TEST(SmoothedVad, LongHangover) {
  Smoothed s;
  // Overrides the 15 frames that the constructor derived from 450 ms. 55 frames of 30 ms make 1650
  // ms.
  s.vad.set_hangover_frames(55);
  s.push(true);
  s.push(true);
  for (int i = 0; i < 55; ++i) EXPECT_EQ(s.push(false), 480u);
  EXPECT_EQ(s.push(false), 0u);
}

TEST(SmoothedVad, SnapshotCountsTheWithheldTail) {
  Smoothed s;
  s.push(true);
  s.push(true);
  // 15 of these frames are still returned as hangover. The 16th is withheld, and with the 3 that
  // follow the snapshot counts 4.
  for (int i = 0; i < 16; ++i) s.push(false);  // the last one ends speech
  for (int i = 0; i < 3; ++i) s.push(false);
  auto snap = s.vad.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->withheld_frames, 4u);
  EXPECT_EQ(snap->withheld_voiced, 0u);
  EXPECT_FALSE(snap->in_speech);
}

TEST(SmoothedVad, ResetForgetsTheQueue) {
  Smoothed s;
  for (int i = 0; i < 10; ++i) s.push(false);
  // Without the reset, the ten silent frames would be part of the lead-in and the onset would
  // return 12 frames instead of 2.
  s.vad.reset();
  EXPECT_EQ(s.push(true), 0u);
  EXPECT_EQ(s.push(true), 2u * 480);
}

TEST(SmoothedVad, InnerErrorsPassThroughAndBufferTheFrame) {
  std::deque<bool> script;
  SmoothedVad vad(std::make_unique<ScriptedVad>(&script), 450, 450, 60);
  std::vector<float> frame(480, 0.0f);
  // The script is empty, so the first push already fails. The count of 1 below shows that the
  // frame is buffered even when the inner detector gives no decision.
  EXPECT_EQ(vad.push_frame(frame).error(), "script ended");
  EXPECT_EQ(vad.snapshot()->withheld_frames, 1u);
}

// Expects a mono file: sf_readf_float writes frames times channels values, while the buffer has
// room for one value per frame. A file that can't be opened records a failure and yields an empty
// vector, for which speech_fraction returns 0.
std::vector<float> read_wav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << path;
  if (!f) return {};
  std::vector<float> samples(static_cast<size_t>(info.frames));
  sf_readf_float(f, samples.data(), info.frames);
  sf_close(f);
  return samples;
}

std::vector<float> noise(size_t n, float amplitude) {
  // The fixed seed gives the same noise on every run, so a detector near its threshold can't make
  // the test flicker.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> out(n);
  for (auto& s : out) s = d(rng);
  return out;
}

// Fraction of frames the detector calls speech.
double speech_fraction(VoiceActivityDetector& vad, const std::vector<float>& audio) {
  const size_t f = vad.frame_size();
  size_t speech = 0, frames = 0;
  // Steps in whole frames and drops a shorter remainder, since the detectors reject other lengths.
  // 32000 samples give 66 frames of 480, with 320 left over.
  for (size_t at = 0; at + f <= audio.size(); at += f, ++frames) {
    auto r = vad.push_frame(std::span<const float>(audio).subspan(at, f));
    EXPECT_TRUE(r.ok());
    if (r.ok() && r->speech) ++speech;
  }
  return frames ? double(speech) / frames : 0.0;
}

const std::string kLegacyModel = std::string(PARLEN_DEPS_DIR) + "/vad-web-0.0.31/silero_vad_legacy.onnx";
const std::string kSentence = std::string(PARLEN_TEST_DATA_DIR) + "/audio/espeak_sentence.wav";

TEST(SileroVad, SpeechInASentenceNoneInSilenceOrLowNoise) {
  auto vad = SileroVad::create(kLegacyModel);
  ASSERT_TRUE(vad.ok()) << vad.error();
  // The recording has pauses, so the bound is a share of the frames and not all of them.
  EXPECT_GT(speech_fraction(**vad, read_wav(kSentence)), 0.4);
  (*vad)->reset();
  EXPECT_EQ(speech_fraction(**vad, std::vector<float>(16000 * 2, 0.0f)), 0.0);
  (*vad)->reset();
  EXPECT_EQ(speech_fraction(**vad, noise(16000 * 2, 0.003f)), 0.0);
}

// Linux lists one directory per live thread under /proc/self/task, so the number of entries is the
// thread count.
size_t threads_of_this_process() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The detector computes each frame on the calling thread: it starts no pool of its own, whose
// threads would spin on every core between the frames of a recording.
TEST(SileroVad, RunsOnTheCallingThreadAlone) {
  // The runtime's own process-wide threads come with its first session.
  ASSERT_TRUE(SileroVad::create(kLegacyModel).ok());
  const size_t before = threads_of_this_process();
  auto vad = SileroVad::create(kLegacyModel);
  ASSERT_TRUE(vad.ok()) << vad.error();
  const auto speech = read_wav(kSentence);
  // At most 20 frames are pushed, enough to make the model compute. The detector is still alive at
  // the count below, so threads it owned would show up there.
  for (size_t at = 0; at + 480 <= speech.size() && at < 20 * 480; at += 480)
    ASSERT_TRUE((*vad)->push_frame(std::span<const float>(speech).subspan(at, 480)).ok());
  EXPECT_EQ(threads_of_this_process(), before);
}

TEST(SileroVad, FrameLengthAndMissingModel) {
  auto vad = SileroVad::create(kLegacyModel);
  ASSERT_TRUE(vad.ok());
  // One sample too few and one too many around the required 480.
  for (size_t n : {479u, 481u}) {
    std::vector<float> frame(n, 0.0f);
    EXPECT_EQ((*vad)->push_frame(frame).error(), "expected 480 samples, got " + std::to_string(n));
  }
  auto missing = SileroVad::create("/nonexistent/silero.onnx");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to create VAD: File at `/nonexistent/silero.onnx` does not exist");
}

TEST(SileroVad, ResetClearsTheRecurrentState) {
  auto vad = SileroVad::create(kLegacyModel);
  ASSERT_TRUE(vad.ok());
  const auto speech = read_wav(kSentence);
  // Starts one second into the sentence at 16 kHz. The recording must hold at least 16480 samples.
  std::span<const float> frame(speech.data() + 16000, 480);
  // The first call runs on fresh state and the second one moves that state on. After the reset,
  // the same frame must give the first value again.
  const float first = *(*vad)->probability(frame);
  (void)(*vad)->probability(frame);
  (*vad)->reset();
  EXPECT_FLOAT_EQ(*(*vad)->probability(frame), first);
}

TEST(BuiltinVad, SpeechInASentenceNoneInSilenceOrLowNoise) {
  BuiltinVad vad;
  EXPECT_GT(speech_fraction(vad, read_wav(kSentence)), 0.3);
  vad.reset();
  EXPECT_EQ(speech_fraction(vad, std::vector<float>(16000 * 2, 0.0f)), 0.0);
  vad.reset();
  EXPECT_EQ(speech_fraction(vad, noise(16000 * 2, 0.003f)), 0.0);
}

TEST(BuiltinVad, RejectsBadFramesAndClampsLoudOnes) {
  BuiltinVad vad;
  std::vector<float> short_frame(255, 0.0f);
  EXPECT_EQ(vad.push_frame(short_frame).error(), "expected 256 samples, got 255");
  std::vector<float> bad(256, 0.0f);
  // A single non-finite sample is enough to have the whole frame refused.
  bad[3] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(vad.push_frame(bad).ok());
  std::vector<float> loud(256);
  // A square wave that changes sign every 8 samples and goes beyond the valid range of -1 to 1.
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 8) % 2 ? 1.5f : -1.5f;
  // Two fresh detectors, so both frames are judged from the same starting state and the clamping
  // is the only thing that could make the decisions differ.
  BuiltinVad a, b;
  std::vector<float> clamped(256);
  for (size_t i = 0; i < loud.size(); ++i) clamped[i] = loud[i] > 0 ? 1.0f : -1.0f;
  auto ra = a.push_frame(loud);
  auto rb = b.push_frame(clamped);
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(ra->speech, rb->speech);
  if (ra->speech) {
    EXPECT_EQ(ra->samples[0], -1.5f);  // the caller's own, unclamped samples come back
  }
}

}  // namespace
}  // namespace parlen::vad

// GigaAM runs through the C interface and the batched run slot.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "tests/speech/kit/batch_pointers.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/memory_refusal.h"
#include "tests/speech/models/gigaam/loaded.h"

namespace {

using gigaam_test::LoadedGigaam;
using gigaam_test::TinyGigaam;

// The parts of a run that a batched and a single run must agree on. Token times are compared by
// their start only.
struct Outcome {
  transcribe_status status;
  std::string text;
  std::vector<int32_t> ids;
  std::vector<int64_t> starts;
};

// Copies what it needs out of the token list, so the outcome stays valid when the session goes on
// to another run.
Outcome capture(transcribe_status status, const std::string& text,
                const std::vector<transcribe::TokenResult>& tokens) {
  Outcome o{status, text, {}, {}};
  for (const auto& t : tokens) {
    o.ids.push_back(t.id);
    o.starts.push_back(t.t0_ms);
  }
  return o;
}

// Scaled noise at 16 kHz: 0.05 s gives 800 samples. The same seed gives the same clip, so
// different clips need different seeds.
std::vector<float> audio(double seconds, uint32_t seed) {
  std::vector<float> a = speech_test::seeded_floats(static_cast<size_t>(seconds * 16000), seed);
  for (float& v : a) v *= 0.3f;
  return a;
}

class GigaamBatch : public ::testing::TestWithParam<bool> {};

TEST_P(GigaamBatch, SameResultsAsOneByOne) {
  TinyGigaam m;
  m.ctc = GetParam();
  // Random weights favour the blank; a bias against it makes the texts worth comparing.
  LoadedGigaam loaded(m, [ctc = m.ctc](speech_test::GgufFixture& g) {
    // The transducer variant keeps its random weights; only the CTC head gets the new bias.
    if (!ctc) return;
    // The old tensor goes first because the replacement has the same name. Its six values are one
    // per class, and the -4.0 in the last place is the one that pushes the blank down.
    g.remove_tensor("head.ctc.bias");
    g.add_f32_tensor_values("head.ctc.bias", {6}, {0.5f, 0.3f, 0.1f, 0.4f, 0.2f, -4.0f});
  });
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  // One batch of equal lengths and one of mixed lengths, since a mixed batch has to cope with
  // clips that end early without letting that change their results.
  for (const std::vector<double>& seconds :
       {std::vector<double>{0.05, 0.05}, std::vector<double>{0.03, 0.07, 0.05}}) {
    std::vector<std::vector<float>> clips;
    std::vector<Outcome> single;
    bool any_tokens = false;
    for (size_t i = 0; i < seconds.size(); ++i) {
      // Seeds 50, 51 and 52 make the clips differ, so results handed back in the wrong slot can
      // show up as a mismatch.
      clips.push_back(audio(seconds[i], 50 + static_cast<uint32_t>(i)));
      const transcribe_status st = transcribe_run(loaded.session, clips.back().data(),
                                                  static_cast<int32_t>(clips.back().size()), &params);
      // Taken straight after the run, because all clips go through the same session.
      single.push_back(capture(st, transcribe_full_text(loaded.session), loaded.gs().tokens));
      any_tokens = any_tokens || !single.back().ids.empty();
    }
    // Without a single token both sides would be empty and the comparisons below would hold for
    // any decoder.
    ASSERT_TRUE(any_tokens) << "the comparison needs decoded tokens";
    const speech_test::BatchPointers in(clips);
    // Results of the previous length set must not be mistaken for those of this call.
    loaded.session->batch_results.clear();
    ASSERT_EQ(transcribe::gigaam::gigaam_run_batch(loaded.session, in.pointers.data(), in.counts.data(),
                                                   in.n(), &params),
              TRANSCRIBE_OK);
    const auto& results = loaded.session->batch_results;
    ASSERT_EQ(results.size(), clips.size());
    // Slot i belongs to clip i. The comparison is exact, including token ids and start times.
    for (size_t i = 0; i < clips.size(); ++i) {
      SCOPED_TRACE(i);
      const Outcome b =
          capture(static_cast<transcribe_status>(results[i].status), results[i].text, results[i].tokens);
      EXPECT_EQ(b.status, single[i].status);
      EXPECT_EQ(b.text, single[i].text);
      EXPECT_EQ(b.ids, single[i].ids);
      EXPECT_EQ(b.starts, single[i].starts);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Heads, GigaamBatch, ::testing::Values(true, false),
                         [](const auto& instance) { return std::string(instance.param ? "ctc" : "rnnt"); });

TEST(GigaamBatchRun, AnEmptyUtteranceFallsBackToSingleRuns) {
  LoadedGigaam loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  const std::vector<float> a = audio(0.05, 1);
  // The middle entry has a null pointer but a count of 10, so the pointer alone makes it invalid.
  const float* pointers[3] = {a.data(), nullptr, a.data()};
  const int32_t counts[3] = {static_cast<int32_t>(a.size()), 10, static_cast<int32_t>(a.size())};
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  // The call as a whole succeeds even though one entry fails; the failure is reported only in that
  // entry's own status.
  ASSERT_EQ(transcribe::gigaam::gigaam_run_batch(loaded.session, pointers, counts, 3, &params),
            TRANSCRIBE_OK);
  const auto& r = loaded.session->batch_results;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].status, TRANSCRIBE_OK);
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(r[2].status, TRANSCRIBE_OK);
  // Both entries hold the same audio, so the failed one between them must leave no trace in the
  // third.
  EXPECT_EQ(r[0].text, r[2].text);
}

// A file whose tensors lie off the kernels' alignment gives the results of an aligned one, bit
// for bit: the weights are copied into aligned memory either way.
// (The CTC head: the sizes of the transducer's tensors rule out such a file.)
TEST(GigaamRun, TensorsOffTheKernelsAlignmentGiveTheSameResults) {
  TinyGigaam m;
  m.ctc = true;
  // Both models are built from the same settings, seed included, so only the placement of the
  // tensor data differs.
  LoadedGigaam mapped(m);
  LoadedGigaam copied(m, [](speech_test::GgufFixture& g) { g.misalign_tensor_data(); });
  ASSERT_EQ(mapped.status, TRANSCRIBE_OK);
  ASSERT_EQ(copied.status, TRANSCRIBE_OK);

  transcribe_run_params params;
  transcribe_run_params_init(&params);
  const std::vector<float> clip = audio(0.07, 60);
  const auto n = static_cast<int32_t>(clip.size());
  ASSERT_EQ(transcribe_run(mapped.session, clip.data(), n, &params), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_run(copied.session, clip.data(), n, &params), TRANSCRIBE_OK);
  // Two empty encoder outputs would compare equal and prove nothing.
  ASSERT_FALSE(mapped.gs().encoded.empty());
  // Compared with no tolerance: copying the weights must not change a single bit of the encoder's
  // output.
  EXPECT_EQ(mapped.gs().encoded, copied.gs().encoded);
  const Outcome a = capture(TRANSCRIBE_OK, mapped.gs().text, mapped.gs().tokens);
  const Outcome b = capture(TRANSCRIBE_OK, copied.gs().text, copied.gs().tokens);
  EXPECT_EQ(a.ids, b.ids);
  EXPECT_EQ(a.starts, b.starts);
  EXPECT_EQ(a.text, b.text);
}

// Frames of the real geometry keep 25 s of audio short to encode.
TinyGigaam real_frames() {
  TinyGigaam m;
  // At 16 kHz a hop of 160 samples is 10 ms, so 25 s come to about 2500 frames before subsampling.
  m.n_fft = 512;
  m.win_length = 400;
  m.hop_length = 160;
  return m;
}

TEST(GigaamRun, ChecksItsInputAndWarnsOnLongAudio) {
  LoadedGigaam loaded(real_frames());
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  // Valid samples, but too few: this call is refused for its length, the next for the null samples
  // and the third for the null session.
  const std::vector<float> few(47, 0.1f);
  EXPECT_EQ(transcribe::gigaam::gigaam_run(loaded.session, few.data(), 47, &params),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe::gigaam::gigaam_run(loaded.session, nullptr, 47, &params),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe::gigaam::gigaam_run(nullptr, few.data(), 47, &params),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  speech_test::LogCapture log;
  // 400000 samples are exactly 25 s, which still counts as inside the window, so no warning may
  // appear.
  const std::vector<float> exact(25 * 16000, 0.0f);
  EXPECT_EQ(transcribe::gigaam::gigaam_run(loaded.session, exact.data(), static_cast<int32_t>(exact.size()),
                                           &params),
            TRANSCRIBE_OK);
  EXPECT_FALSE(log.contains("beyond the ~25 s window"));
  // 16 samples more are 1 ms. That is enough for the warning, although the message rounds the
  // length to 25.0 s, and the run still succeeds.
  const std::vector<float> longer(25 * 16000 + 16, 0.0f);
  EXPECT_EQ(transcribe::gigaam::gigaam_run(loaded.session, longer.data(), static_cast<int32_t>(longer.size()),
                                           &params),
            TRANSCRIBE_OK);
  EXPECT_TRUE(
      log.contains("gigaam run: audio is 25.0 s, beyond the ~25 s window this model was trained on; "
                   "transcription may be degraded. Split long audio into <=25 s segments. See "
                   "transcribe_capabilities.max_audio_ms.",
                   TRANSCRIBE_LOG_WARN));
  // Set last, since the callback stays on the session and would abort the runs above as well. Only
  // the first 1000 samples of the buffer are passed.
  loaded.session->abort_callback = [](void*) { return true; };
  EXPECT_EQ(transcribe::gigaam::gigaam_run(loaded.session, exact.data(), 1000, &params),
            TRANSCRIBE_ERR_ABORTED);
}

// The encoder's relative-position attention grows with the square of the recording: a
// recording whose graph exceeds what the machine can hold (here lowered to 24 MiB) is refused
// before the scheduler allocates anything, while a piece of it still runs under the same bound.
TEST(GigaamRun, ARecordingBeyondTheMemoryBoundIsRefusedBeforeAllocation) {
  LoadedGigaam loaded(real_frames());
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  // The refused recording is 120 s and the accepted piece 25 s. At 4.8 times the length, quadratic
  // attention needs about 23 times the memory, which puts the two well apart on either side of the
  // 24 MiB bound.
  speech_test::expect_refused_beyond_bound(loaded.session, transcribe::gigaam::gigaam_run, "gigaam run", 24,
                                           std::vector<float>(120 * 16000, 0.0f),
                                           std::vector<float>(25 * 16000, 0.0f), &params);
}

}  // namespace

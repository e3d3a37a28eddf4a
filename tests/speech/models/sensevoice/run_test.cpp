// Runs through the C interface and the batched run slot: results, statuses and messages.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "speech/include/transcribe.h"
#include "tests/speech/kit/batch_pointers.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/memory_refusal.h"
#include "tests/speech/models/sensevoice/loaded.h"

namespace {

using sensevoice_test::LoadedSenseVoice;
using sensevoice_test::test_audio;
using transcribe::sensevoice::sensevoice_run_batch;

transcribe_run_params default_params() {
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  return params;
}

// A copy of what one run left in the session, so it can be compared after the session has been
// used again.
struct Outcome {
  transcribe_status status;
  std::string text;
  std::string raw_text;
  std::vector<int32_t> ids;
};

// Runs through the public entry and copies text, raw text and token ids out of the session. The
// status is handed back rather than asserted, so a caller that expects success has to check it.
Outcome run_one(LoadedSenseVoice& loaded, const std::vector<float>& audio,
                const transcribe_run_params& params) {
  Outcome o;
  o.status = transcribe_run(loaded.session, audio.data(), static_cast<int32_t>(audio.size()), &params);
  o.text = transcribe_full_text(loaded.session);
  o.raw_text = transcribe_raw_text(loaded.session);
  for (const auto& t : loaded.svs().tokens) o.ids.push_back(t.id);
  return o;
}

TEST(SenseVoiceRun, TranscribesAndFillsOneSegment) {
  LoadedSenseVoice loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  const std::vector<float> audio = test_audio(1.25);
  const Outcome o = run_one(loaded, audio, default_params());
  ASSERT_EQ(o.status, TRANSCRIBE_OK);
  const auto& s = loaded.svs();
  ASSERT_TRUE(s.valid) << "random weights still emit tokens";
  ASSERT_EQ(s.segments.size(), 1u);
  // 1.25 s at 16 kHz is 20000 samples, and the single segment ends where the audio does: 20000 /
  // 16 = 1250 ms.
  EXPECT_EQ(s.segments[0].t1_ms, 1250);
  EXPECT_EQ(s.segments[0].aux1, static_cast<int64_t>(s.tokens.size()));
  EXPECT_GT(s.encode_us, 0);
  // A second run of the same audio gives the same tokens.
  const Outcome again = run_one(loaded, audio, default_params());
  EXPECT_EQ(again.ids, o.ids);
  EXPECT_EQ(again.text, o.text);
}

// A file whose tensors lie off the kernels' alignment gives the results of an aligned one, bit
// for bit: the weights are copied into aligned memory either way.
TEST(SenseVoiceRun, TensorsOffTheKernelsAlignmentGiveTheSameResults) {
  LoadedSenseVoice mapped;
  LoadedSenseVoice copied({}, 2, [](speech_test::GgufFixture& g) { g.misalign_tensor_data(); });
  ASSERT_EQ(mapped.status, TRANSCRIBE_OK);
  ASSERT_EQ(copied.status, TRANSCRIBE_OK);

  const std::vector<float> audio = test_audio(1.25);
  const Outcome a = run_one(mapped, audio, default_params());
  const Outcome b = run_one(copied, audio, default_params());
  ASSERT_EQ(a.status, TRANSCRIBE_OK);
  ASSERT_EQ(b.status, TRANSCRIBE_OK);
  // Two empty vectors would compare equal, so the comparison below means something only once
  // log_probs is known to be filled.
  ASSERT_FALSE(mapped.svs().log_probs.empty());
  // Exact float equality, not a tolerance: the same weights must give the same arithmetic wherever
  // they lay in the file.
  EXPECT_EQ(mapped.svs().log_probs, copied.svs().log_probs);
  EXPECT_EQ(a.ids, b.ids);
  EXPECT_EQ(a.text, b.text);
}

TEST(SenseVoiceRun, RefusesBadInputBeforeComputing) {
  LoadedSenseVoice loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  speech_test::LogCapture log;
  // 300 samples are under 19 ms at 16 kHz, too few for even one feature frame, as T_lfr=0 in the
  // expected message shows.
  const std::vector<float> short_audio(300, 0.1f);
  const transcribe_run_params params = default_params();
  // Calls the model's own run function directly, so the refusals asserted here come from its
  // checks and not from those of the public entry.
  EXPECT_EQ(transcribe::sensevoice::sensevoice_run(loaded.session, short_audio.data(), 300, &params),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("sensevoice run: input too short for kaldi fbank (n_samples=300 → T_lfr=0)"));
  EXPECT_EQ(transcribe::sensevoice::sensevoice_run(loaded.session, nullptr, 300, &params),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe::sensevoice::sensevoice_run(loaded.session, short_audio.data(), 0, &params),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe::sensevoice::sensevoice_run(nullptr, short_audio.data(), 300, &params),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(SenseVoiceRun, AbortBeforeComputing) {
  LoadedSenseVoice loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  // The callback asks for a stop the first time it is polled, so the run ends with the aborted
  // status and sets the session's flag, though the audio itself is usable.
  loaded.session->abort_callback = [](void*) { return true; };
  const std::vector<float> audio = test_audio(0.5);
  const transcribe_run_params params = default_params();
  EXPECT_EQ(transcribe::sensevoice::sensevoice_run(loaded.session, audio.data(),
                                                   static_cast<int32_t>(audio.size()), &params),
            TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(loaded.session->aborted);
}

TEST(SenseVoiceRun, LongAudioWarnsAndStillTranscribes) {
  LoadedSenseVoice loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  speech_test::LogCapture log;
  // Exactly 30 s is 480000 samples and must stay silent: the warning starts above the limit, not
  // at it.
  const std::vector<float> exact(30 * 16000, 0.01f);
  EXPECT_EQ(run_one(loaded, exact, default_params()).status, TRANSCRIBE_OK);
  EXPECT_FALSE(log.contains("beyond the ~30 s window"));
  const std::vector<float> longer(31 * 16000, 0.01f);
  EXPECT_EQ(run_one(loaded, longer, default_params()).status, TRANSCRIBE_OK);
  EXPECT_TRUE(
      log.contains("sensevoice run: audio is 31.0 s, beyond the ~30 s window this model was trained on; "
                   "accuracy may degrade and memory use grows quadratically. Split long audio into <=30 s "
                   "segments (e.g. with VAD). See transcribe_capabilities.max_audio_ms.",
                   TRANSCRIBE_LOG_WARN));
}

// The encoder's attention grows with the square of the recording: a recording whose graph
// exceeds what the machine can hold (here lowered to 24 MiB) is refused before the scheduler
// allocates anything, while a piece of it still runs under the same bound.
TEST(SenseVoiceRun, ARecordingBeyondTheMemoryBoundIsRefusedBeforeAllocation) {
  LoadedSenseVoice loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  const transcribe_run_params params = default_params();
  // Under 24 MiB the 120 s recording must fail and the 30 s one must run. Four times the length
  // makes attention about sixteen times as large, which leaves room for a bound between the two.
  speech_test::expect_refused_beyond_bound(loaded.session, transcribe::sensevoice::sensevoice_run,
                                           "sensevoice run", 24, std::vector<float>(120 * 16000, 0.01f),
                                           std::vector<float>(30 * 16000, 0.01f), &params);
}

// One batch to compare: the lengths of its utterances in seconds, and the language and itn
// settings they share.
struct BatchCase {
  const char* name;
  std::vector<double> seconds;
  const char* language;
  int32_t itn;
};

class SenseVoiceBatch : public ::testing::TestWithParam<BatchCase> {};

// Runs each utterance alone first, then all of them as one batch in the same session, and expects
// equal texts, raw texts and ids. Padding that leaked into a shorter utterance could show up here
// as a difference.
TEST_P(SenseVoiceBatch, SameTextsAsOneByOne) {
  const BatchCase& c = GetParam();
  LoadedSenseVoice loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  transcribe_run_params params = default_params();
  params.language = c.language;
  params.itn = c.itn;
  std::vector<std::vector<float>> audio;
  // Seeds 40, 41, 42 give each utterance its own noise, so results swapped between utterances can
  // show even when the lengths are equal.
  for (size_t i = 0; i < c.seconds.size(); ++i)
    audio.push_back(test_audio(c.seconds[i], 40 + static_cast<uint32_t>(i)));
  std::vector<Outcome> single;
  bool any_tokens = false;
  for (const auto& a : audio) {
    single.push_back(run_one(loaded, a, params));
    // One utterance with tokens is enough; if all came out empty, the batch would match without
    // proving anything.
    any_tokens = any_tokens || !single.back().ids.empty();
  }
  ASSERT_TRUE(any_tokens) << "the comparison needs decoded tokens";

  const speech_test::BatchPointers in(audio);
  // The batch function is called without the public entry, so the test empties the result list
  // itself; the size check below counts on that.
  loaded.session->batch_results.clear();
  ASSERT_EQ(sensevoice_run_batch(loaded.session, in.pointers.data(), in.counts.data(), in.n(), &params),
            TRANSCRIBE_OK);
  const auto& results = loaded.session->batch_results;
  ASSERT_EQ(results.size(), audio.size());
  for (size_t i = 0; i < audio.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].status, TRANSCRIBE_OK);
    EXPECT_EQ(results[i].text, single[i].text);
    EXPECT_EQ(results[i].raw_text, single[i].raw_text);
    std::vector<int32_t> ids;
    for (const auto& t : results[i].tokens) ids.push_back(t.id);
    EXPECT_EQ(ids, single[i].ids);
  }
}

// Equal lengths with default settings, then three different lengths with a language and itn set.
// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Batches, SenseVoiceBatch,
    ::testing::Values(BatchCase{"equal_lengths", {0.8, 0.8}, nullptr, TRANSCRIBE_TOGGLE_DEFAULT},
                      BatchCase{"mixed_lengths", {0.5, 1.3, 0.9}, "en", TRANSCRIBE_TOGGLE_ON}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(SenseVoiceBatchRun, AnUnusableUtteranceSendsTheBatchThroughSingleRuns) {
  LoadedSenseVoice loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  const std::vector<float> a = test_audio(0.6, 1);
  const std::vector<float> c = test_audio(0.7, 2);
  const transcribe_run_params params = default_params();
  const Outcome first = run_one(loaded, a, params);
  const Outcome third = run_one(loaded, c, params);
  // The middle entry has a valid pointer but a count of 0, so it is its length that makes it
  // unusable.
  const float* pointers[3] = {a.data(), a.data(), c.data()};
  const int32_t counts[3] = {static_cast<int32_t>(a.size()), 0, static_cast<int32_t>(c.size())};
  loaded.session->batch_results.clear();
  // The call as a whole succeeds; the bad utterance is reported in its own slot, and its
  // neighbours keep their places and the texts they had alone.
  ASSERT_EQ(sensevoice_run_batch(loaded.session, pointers, counts, 3, &params), TRANSCRIBE_OK);
  const auto& results = loaded.session->batch_results;
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].status, TRANSCRIBE_OK);
  EXPECT_EQ(results[0].text, first.text);
  EXPECT_EQ(results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(results[1].tokens.empty());
  EXPECT_EQ(results[2].status, TRANSCRIBE_OK);
  EXPECT_EQ(results[2].text, third.text);
}

TEST(SenseVoiceBatchRun, RefusesBadArguments) {
  LoadedSenseVoice loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  const std::vector<float> a = test_audio(0.5);
  const float* pointers[1] = {a.data()};
  const int32_t counts[1] = {static_cast<int32_t>(a.size())};
  const transcribe_run_params params = default_params();
  // One argument is spoiled at a time, in turn the pointers, the counts, the number of utterances
  // and the session, while the rest stay usable, so each refusal has one cause.
  EXPECT_EQ(sensevoice_run_batch(loaded.session, nullptr, counts, 1, &params),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sensevoice_run_batch(loaded.session, pointers, nullptr, 1, &params),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sensevoice_run_batch(loaded.session, pointers, counts, 0, &params),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sensevoice_run_batch(nullptr, pointers, counts, 1, &params), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace

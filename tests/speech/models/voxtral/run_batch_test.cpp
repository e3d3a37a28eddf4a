// The batched run against one-by-one runs of the same utterances: the batched path (one
// encoder graph over every chunk, one prefill over every prompt, lock-step decoding) and
// the serial fallback give the same texts, statuses and segments.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/voxtral/session.h"
#include "tests/speech/kit/batch_outcomes.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/scoped_env.h"
#include "tests/speech/models/voxtral/voxtral_fixture.h"

namespace {

using namespace voxtral_test;
using transcribe::voxtral::VoxtralSession;

using Outcome = speech_test::RunOutcome;

using speech_test::ScopedEnv;

using Batch = speech_test::TypedBatchSession<VoxtralSession>;

// Lengths are mixed on purpose: 800, 4000 and 1600 samples fill one, three and one chunks of 1600,
// so a batch holds 5, 15 and 5 audio tokens.
std::vector<std::vector<float>> utterances() {
  return {test_audio(0.05, 1), test_audio(0.25, 2), test_audio(0.1, 3)};
}

// Runs both tasks, since their prompts differ in length and in the token that starts the decode.
TEST(VoxtralBatch, BatchedRunsGiveTheOneByOneResults) {
  for (int32_t task : {TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_TASK_TRANSLATE}) {
    SCOPED_TRACE(task);
    Batch b(TinyVoxtral{});
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.task = task;
    // Set for both tasks; the transcription is expected to come out the same regardless.
    rp.target_language = "fr";
    const std::vector<Outcome> got = speech_test::expect_batch_of_single_runs(b, utterances(), &rp);
    EXPECT_EQ(got[1].text, task == TRANSCRIBE_TASK_TRANSCRIBE ? "the cat sat" : "le chat");
    // The segment ends with the real audio at 250 ms, not with the 300 ms it is padded to.
    EXPECT_EQ(got[1].end_ms, 250);
    EXPECT_EQ(b.session().kv_batched_n, 3);  // the batched path ran
  }
}

// Each row keeps the batch off the batched path, and the results must still be right for each
// utterance.
TEST(VoxtralBatch, FallsBackToOneByOneRuns) {
  struct Case {
    const char* name;
    const char* env;
    const char* value;
    size_t count;
  };
  // A prefill chunk of 4 is smaller than the 5 audio tokens of even the shortest utterance. In the
  // last row it is the count of 1 that matters.
  const Case cases[] = {
      {"plain_attention", "TRANSCRIBE_NO_FLASH", "1", 3},
      {"audio_beyond_one_prefill_chunk", "TRANSCRIBE_PREFILL_CHUNK", "4", 3},
      {"one_utterance", "TRANSCRIBE_PARLEN_UNUSED", "1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the batch object exists, so the value is in place for loading, session setup and
    // the run alike.
    ScopedEnv env(c.env, c.value);
    Batch b(TinyVoxtral{});
    std::vector<std::vector<float>> audio = utterances();
    audio.resize(c.count);
    int32_t status = -1;
    const std::vector<Outcome> got = b.batch(audio, status);
    EXPECT_EQ(status, TRANSCRIBE_OK);
    ASSERT_EQ(got.size(), c.count);
    for (const Outcome& o : got) {
      EXPECT_EQ(o.status, TRANSCRIBE_OK);
      EXPECT_EQ(o.text, "the cat sat");
      EXPECT_EQ(o.segments, 1u);  // only its own segment
    }
    // The session is new for each row, so 0 means the batched cache was never set up.
    EXPECT_EQ(b.session().kv_batched_n, 0);
  }
}

// An unusable utterance does not fail the call: the batch returns OK and the outcome at the same
// index carries the error and an empty text.
TEST(VoxtralBatch, UnusableUtterancesGetTheirOwnStatus) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> audio;
    int32_t n_ctx;
    std::vector<int32_t> statuses;
  };
  // With a context of 462, 0.1 s needs 5 audio + 5 prompt + 448 reserved = 458 positions and fits,
  // while 0.2 s needs 463 and 0.3 s needs 468.
  const std::vector<Case> cases = {
      {"empty_then_normal", {{}, test_audio(0.1)}, 0, {TRANSCRIBE_ERR_INVALID_ARGUMENT, TRANSCRIBE_OK}},
      {"all_absent", {{}, {}}, 0, {TRANSCRIBE_ERR_INVALID_ARGUMENT, TRANSCRIBE_ERR_INVALID_ARGUMENT}},
      {"all_too_long",
       {test_audio(0.2), test_audio(0.3)},
       462,
       {TRANSCRIBE_ERR_INPUT_TOO_LONG, TRANSCRIBE_ERR_INPUT_TOO_LONG}},
      {"one_too_long",
       {test_audio(0.1), test_audio(0.3)},
       462,
       {TRANSCRIBE_OK, TRANSCRIBE_ERR_INPUT_TOO_LONG}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batch b(TinyVoxtral{}, c.n_ctx);
    int32_t status = -1;
    const std::vector<Outcome> got = b.batch(c.audio, status);
    EXPECT_EQ(status, TRANSCRIBE_OK);
    ASSERT_EQ(got.size(), c.statuses.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].status, c.statuses[i]) << i;
      EXPECT_EQ(got[i].text, c.statuses[i] == TRANSCRIBE_OK ? "the cat sat" : "") << i;
    }
  }
}

TEST(VoxtralBatch, ReusesTheBatchedCacheForTheSameShape) {
  Batch b(TinyVoxtral{});
  int32_t status = -1;
  b.batch(utterances(), status);
  const ggml_backend_buffer* first = b.session().kv_batched.buffer;
  // Without this check two null buffers would pass as a reused one.
  ASSERT_NE(first, nullptr);
  b.batch(utterances(), status);
  EXPECT_EQ(b.session().kv_batched.buffer, first);
  std::vector<std::vector<float>> two = utterances();
  // Drops the last 0.1 s utterance; the longest stays, so only the batch size changes, from 3 to
  // 2.
  two.pop_back();
  const std::vector<Outcome> got = b.batch(two, status);
  EXPECT_EQ(b.session().kv_batched_n, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "the cat sat");
}

TEST(VoxtralBatch, TruncatedUtterancesKeepTheirTextOnBothPaths) {
  TinyVoxtral tiny;
  // "the" and "cat" lead to each other and never to kEos, so the decode runs until its budget is
  // spent.
  tiny.chain = {{kTranscribe, kThe}, {kThe, kCat}, {kCat, kThe}};
  // "1" forces the serial fallback, as in the table above; "0" leaves the batched path open.
  for (const char* flash : {"0", "1"}) {
    SCOPED_TRACE(flash);
    ScopedEnv env("TRANSCRIBE_NO_FLASH", flash);
    Batch b(tiny);
    int32_t status = -1;
    const std::vector<Outcome> got = b.batch({test_audio(0.1), test_audio(0.2)}, status);
    EXPECT_EQ(status, TRANSCRIBE_OK);
    ASSERT_EQ(got.size(), 2u);
    for (const Outcome& o : got) {
      EXPECT_EQ(o.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
      // rfind with position 0 tests for a prefix.
      EXPECT_EQ(o.text.rfind("the cat the cat", 0), 0u);
    }
    EXPECT_TRUE(b.session().truncated);
  }
}

TEST(VoxtralBatch, AbortStopsTheBatch) {
  Batch b(TinyVoxtral{});
  b.session().abort_callback = [](void*) { return true; };
  int32_t status = -1;
  const std::vector<Outcome> got = b.batch(utterances(), status);
  EXPECT_EQ(status, TRANSCRIBE_ERR_ABORTED);
  // An abort ends the whole call, leaving no outcomes, unlike the per-utterance errors above.
  EXPECT_TRUE(got.empty());
}

}  // namespace

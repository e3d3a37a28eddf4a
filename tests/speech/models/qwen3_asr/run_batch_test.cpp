// The batched run against one-by-one runs of the same utterances: the batched path (one
// encoder graph for every utterance, one prefill for every prompt, lock-step decoding)
// and the serial fallback give the same texts, languages, statuses and segments.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml.h"

#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/qwen3_asr/session.h"
#include "tests/speech/kit/batch_outcomes.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/scoped_env.h"
#include "tests/speech/models/qwen3_asr/qwen3_asr_fixture.h"

namespace {

using namespace qwen3_asr_test;
using transcribe::qwen3_asr::QwenAsrSession;

using Outcome = speech_test::RunOutcome;

using speech_test::ScopedEnv;

using Batch = speech_test::TypedBatchSession<QwenAsrSession>;

// The lengths are 50, 300 and 100 ms, so results swapped between utterances would show in their
// end times. Index 1 in the first test is the 300 ms one.
std::vector<std::vector<float>> utterances() {
  return {test_audio(0.05, 1), test_audio(0.3, 2), test_audio(0.1, 3)};
}

TEST(QwenAsrBatch, BatchedRunsGiveTheOneByOneResults) {
  // The cast gives both list entries the type const char*; a bare nullptr beside a string literal
  // would leave the list without one element type to deduce.
  for (const char* language : {static_cast<const char*>(nullptr), "de"}) {
    SCOPED_TRACE(language == nullptr ? "detected" : language);
    Batch b(TinyQwenAsr{});
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.language = language;
    const std::vector<Outcome> got = speech_test::expect_batch_of_single_runs(b, utterances(), &rp);
    EXPECT_EQ(got[1].text, "the cat sat");
    // A forced language is not reported back: only a run without a hint fills in the language,
    // read from the answer line.
    EXPECT_EQ(got[1].language, language == nullptr ? "en" : "");
    EXPECT_EQ(got[1].end_ms, 300);
    EXPECT_EQ(b.session().kv_batched_n, 3);  // the batched path ran
  }
}

TEST(QwenAsrBatch, RandomDecoderGivesTheOneByOneTokens) {
  TinyQwenAsr tiny;
  tiny.random_decoder = true;
  tiny.matrix_type = 0;
  Batch b(tiny);
  std::vector<Outcome> want;
  for (const auto& a : utterances()) want.push_back(b.single(a));
  int32_t status = -1;
  const std::vector<Outcome> got = b.batch(utterances(), status);
  EXPECT_EQ(status, TRANSCRIBE_OK);
  // This must stop the test on a mismatch, since the loop indexes want by the size of got.
  ASSERT_EQ(got.size(), want.size());
  // Random weights rarely end: compare what both paths produced, status by status.
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].status, want[i].status);
    EXPECT_EQ(got[i].raw, want[i].raw);
  }
}

TEST(QwenAsrBatch, FallsBackToOneByOneRuns) {
  struct Case {
    // A null env leaves the environment alone; count is how many of the three utterances are kept.
    const char* name;
    const char* env;
    size_t count;
  };
  const Case cases[] = {{"plain_attention", "TRANSCRIBE_NO_FLASH", 3}, {"single_utterance", nullptr, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the batch so that the variable is set when the model is loaded and outlives
    // the session, as locals are destroyed in reverse order.
    std::unique_ptr<ScopedEnv> env;
    if (c.env != nullptr) env = std::make_unique<ScopedEnv>(c.env, "1");
    Batch b(TinyQwenAsr{});
    std::vector<std::vector<float>> audio = utterances();
    audio.resize(c.count);
    int32_t status = -1;
    const std::vector<Outcome> got = b.batch(audio, status);
    EXPECT_EQ(status, TRANSCRIBE_OK);
    ASSERT_EQ(got.size(), c.count);
    for (const Outcome& o : got) {
      EXPECT_EQ(o.text, "the cat sat");
      EXPECT_EQ(o.segments, 1u);
    }
    EXPECT_EQ(b.session().kv_batched_n, 0);  // the serial path ran
  }
}

TEST(QwenAsrBatch, UtterancesWithoutAudioOrRoomGetEmptyRecords) {
  {
    Batch b(TinyQwenAsr{});
    int32_t status = -1;
    // The empty utterance sits between two good ones: it gets a record with its own error at its
    // own index, its neighbours keep their text, and the call as a whole still returns OK.
    const std::vector<Outcome> got = b.batch({test_audio(0.1, 1), {}, test_audio(0.2, 2)}, status);
    EXPECT_EQ(status, TRANSCRIBE_OK);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, "the cat sat");
    EXPECT_EQ(got[1], (Outcome{TRANSCRIBE_ERR_INVALID_ARGUMENT, "", "", "", 0, -1}));
    EXPECT_EQ(got[2].text, "the cat sat");
  }
  {
    // 0.1 s needs 275 positions, 0.3 s (61 frames, 3 + 3 + 3 + 1 tokens) needs 281.
    Batch b(TinyQwenAsr{}, 276);
    speech_test::LogCapture log;
    int32_t status = -1;
    // The need is audio tokens plus 15 prompt tokens plus the budget of 256. The first utterance
    // needs 10 + 15 + 256 = 281 and exceeds 276, the second needs 4 + 15 + 256 = 275 and just
    // fits.
    const std::vector<Outcome> got = b.batch({test_audio(0.3, 1), test_audio(0.1, 2)}, status);
    EXPECT_EQ(status, TRANSCRIBE_OK);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_EQ(got[1].text, "the cat sat");
    EXPECT_TRUE(log.contains("qwen3_asr run_batch: utterance 0 input too long", TRANSCRIBE_LOG_ERROR));
  }
  {
    Batch b(TinyQwenAsr{}, 200);
    int32_t status = -1;
    // Prompt and budget alone take 15 + 256 = 271 positions, more than the 200 here, so no
    // utterance can run. The call still returns OK and the refusals stand in the records.
    const std::vector<Outcome> got = b.batch({test_audio(0.1, 1), test_audio(0.2, 2)}, status);
    EXPECT_EQ(status, TRANSCRIBE_OK);
    ASSERT_EQ(got.size(), 2u);
    for (const Outcome& o : got) EXPECT_EQ(o.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
  }
}

TEST(QwenAsrBatch, TruncatedUtterancesKeepTheirTextAndCacheIsReused) {
  TinyQwenAsr tiny;
  // The loop token follows itself, so the chain never reaches an end and only the budget stops it.
  tiny.chain = {
      {kNewline, kLanguage}, {kLanguage, kEnglish}, {kEnglish, kAsrText}, {kAsrText, kLoop}, {kLoop, kLoop}};
  Batch b(tiny);
  int32_t status = -1;
  std::vector<Outcome> got = b.batch({test_audio(0.1, 1), test_audio(0.15, 2)}, status);
  EXPECT_EQ(status, TRANSCRIBE_OK);
  ASSERT_EQ(got.size(), 2u);
  for (const Outcome& o : got) {
    EXPECT_EQ(o.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    // Of the 256 generated tokens the first three form the answer line up to the marker; the other
    // 253 are \" loop\", five characters each, which makes 1265.
    EXPECT_EQ(o.text.size(), 253u * 5);
  }
  EXPECT_TRUE(b.session().truncated);
  const ggml_backend_buffer* cache = b.session().kv_batched.buffer;
  // A mark on the cache's own tensor survives only if the cache is kept: one made again, even
  // at the same address, has fresh tensors.
  ggml_set_name(b.session().kv_batched.k, "kept by the test");
  got = b.batch({test_audio(0.05, 1), test_audio(0.1, 2)}, status);
  EXPECT_EQ(b.session().kv_batched.buffer, cache);  // same n and window: cleared, not remade
  EXPECT_STREQ(ggml_get_name(b.session().kv_batched.k), "kept by the test");
  // A third utterance no longer matches the cache made for two, so the count held by the session
  // has to follow.
  got = b.batch({test_audio(0.05, 1), test_audio(0.1, 2), test_audio(0.1, 3)}, status);
  EXPECT_EQ(b.session().kv_batched_n, 3);
}

TEST(QwenAsrBatch, RefusalsOfTheWholeCall) {
  Batch b(TinyQwenAsr{});
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "xx";
  int32_t status = -1;
  // Unlike a bad utterance, a bad parameter refuses the whole call: the error is the call's own
  // status and there are no records at all.
  std::vector<Outcome> got = b.batch(utterances(), status, &rp);
  EXPECT_EQ(status, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(got.empty());
  b.session().abort_callback = [](void*) { return true; };
  // The parameters with the unknown language are left out here, so the abort callback is what ends
  // the call.
  got = b.batch(utterances(), status);
  EXPECT_EQ(status, TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(b.session().aborted);
}

}  // namespace

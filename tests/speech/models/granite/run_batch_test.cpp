// The batched run: utterances of different lengths decoded together give what one-by-one
// runs give, failed and too long utterances keep their status without stopping the others,
// a truncated utterance keeps its text, and the serial path for one utterance, without
// fused attention and on abort.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/granite/model.h"
#include "speech/models/granite/run.h"
#include "speech/models/granite/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/models/granite/granite_fixture.h"

namespace {

using granite_test::TinyGranite;
namespace gr = transcribe::granite;

// Writes the tiny model through the fixture writer and leaves loading and session creation to the
// base class.
struct Loaded : speech_test::LoadedModelSessions {
  explicit Loaded(const TinyGranite& m) : LoadedModelSessions(speech_test::fixture_writer(m)) {}
};

// Holds the clips together with the parallel pointer and count arrays that run_batch takes. The
// pointers refer to buffers owned by audio, so they are collected after all clips exist, and a
// copied Batch would still point into the one it was copied from.
struct Batch {
  std::vector<std::vector<float>> audio;
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  explicit Batch(const std::vector<double>& seconds) {
    // A different seed for each clip keeps clips of equal length from being identical.
    for (size_t i = 0; i < seconds.size(); ++i)
      audio.push_back(granite_test::test_audio(seconds[i], static_cast<uint32_t>(3 + i)));
    for (const auto& a : audio) {
      // A clip of 0.0 seconds becomes a null pointer with count 0, which the tests use as the
      // failing utterance.
      ptrs.push_back(a.empty() ? nullptr : a.data());
      counts.push_back(static_cast<int32_t>(a.size()));
    }
  }
};

transcribe_run_params params() {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  return p;
}

TEST(GraniteRunBatch, BatchedEqualsOneByOne) {
  TinyGranite tiny;
  tiny.chain = {{granite_test::kEor, granite_test::kHello},
                {granite_test::kHello, granite_test::kWorld},
                {granite_test::kWorld, granite_test::kEot}};
  Loaded l(tiny);
  const Batch b({0.3, 0.75, 0.5});
  const transcribe_run_params p = params();
  // The expected texts come from a session of their own, so the batched session starts without any
  // state from the single runs.
  transcribe_session* one = l.session();
  std::vector<std::string> texts;
  for (size_t i = 0; i < b.audio.size(); ++i) {
    ASSERT_EQ(transcribe_run(one, b.ptrs[i], b.counts[i], &p), TRANSCRIBE_OK);
    texts.push_back(transcribe_full_text(one));
  }
  transcribe_session* batched = l.session();
  ASSERT_EQ(gr::run_batch(batched, b.ptrs.data(), b.counts.data(), 3, &p), TRANSCRIBE_OK);
  ASSERT_EQ(batched->batch_results.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const transcribe::UtteranceResult& r = batched->batch_results[i];
    EXPECT_EQ(r.status, TRANSCRIBE_OK) << i;
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.text, texts[i]) << i;
    ASSERT_EQ(r.segments.size(), 1u);
    // There are 16 samples per millisecond, so the 0.75 s clip of 12000 samples must end at 750.
    // Each segment thus keeps its own clip's length, not that of the longest one.
    EXPECT_EQ(r.segments[0].t1_ms, static_cast<int64_t>(b.counts[i]) / 16);
  }
  const auto& gs = *static_cast<const gr::GraniteSession*>(batched);
  EXPECT_EQ(gs.kv_batched_n, 3);
  EXPECT_EQ(gs.kv_batched_capacity, 1024);
}

// A random decoder's output follows the audio and the prompt lengths differ, so both paths
// must agree token for token (up to the token cap) on a network that depends on every input.
TEST(GraniteRunBatch, RandomDecoderAgreesWithOneByOneRuns) {
  TinyGranite tiny;
  tiny.random_decoder = true;
  tiny.embedding_multiplier = 2.0f;
  tiny.residual_multiplier = 0.5f;
  Loaded l(tiny);
  const Batch b({0.4, 0.25});
  const transcribe_run_params p = params();
  transcribe_session* one = l.session(0, TRANSCRIBE_FLASH_OFF);
  std::vector<std::string> texts;
  // Statuses are compared rather than required to be OK, because a random decoder may never choose
  // the end token and so run into the token cap.
  std::vector<transcribe_status> statuses;
  for (size_t i = 0; i < b.audio.size(); ++i) {
    statuses.push_back(transcribe_run(one, b.ptrs[i], b.counts[i], &p));
    texts.push_back(one->text);  // random bytes may hold a NUL, so not the C text
  }
  transcribe_session* batched = l.session(0, TRANSCRIBE_FLASH_OFF);
  ASSERT_EQ(gr::run_batch(batched, b.ptrs.data(), b.counts.data(), 2, &p), TRANSCRIBE_OK);
  ASSERT_EQ(batched->batch_results.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(batched->batch_results[i].status, statuses[i]) << i;
    EXPECT_EQ(batched->batch_results[i].text, texts[i]) << i;
  }
}

TEST(GraniteRunBatch, FailedAndTruncatedUtterancesKeepTheirStatus) {
  TinyGranite tiny;
  // Hello leads back to itself, so the decoder never reaches the end token and each decoded clip
  // stops at the output budget.
  tiny.chain = {{granite_test::kEor, granite_test::kHello}, {granite_test::kHello, granite_test::kHello}};
  Loaded l(tiny);
  Batch b({0.3, 0.0, 0.4});
  const transcribe_run_params p = params();
  transcribe_session* s = l.session();
  // The call as a whole succeeds although no utterance does; the outcomes are found only in
  // batch_results, in input order.
  ASSERT_EQ(gr::run_batch(s, b.ptrs.data(), b.counts.data(), 3, &p), TRANSCRIBE_OK);
  ASSERT_EQ(s->batch_results.size(), 3u);
  EXPECT_EQ(s->batch_results[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(s->batch_results[1].valid);
  EXPECT_EQ(s->batch_results[2].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  // The text up to the cut is kept: 256 tokens of 6 bytes each, 1536 bytes.
  EXPECT_EQ(s->batch_results[0].text.size(), std::string(" hello").size() * 256);
  EXPECT_TRUE(s->truncated);
}

TEST(GraniteRunBatch, AllTooLongGivesOneStatusPerUtterance) {
  Loaded l(TinyGranite{});
  const Batch b({0.3, 0.4});
  const transcribe_run_params p = params();
  // A context of 260 leaves 4 positions once the output budget of 256 is set aside, too few for
  // the prompt and the audio embeddings of either clip.
  transcribe_session* s = l.session(260);
  ASSERT_EQ(gr::run_batch(s, b.ptrs.data(), b.counts.data(), 2, &p), TRANSCRIBE_OK);
  ASSERT_EQ(s->batch_results.size(), 2u);
  for (const transcribe::UtteranceResult& r : s->batch_results)
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
}

TEST(GraniteRunBatch, SerialPathForOneUtteranceOrWithoutFusedAttention) {
  Loaded l(TinyGranite{});
  Batch b({0.3, 0.0});
  const transcribe_run_params p = params();
  transcribe_session* s = l.session();
  // The count of 1 hides the second, empty clip from this call.
  ASSERT_EQ(gr::run_batch(s, b.ptrs.data(), b.counts.data(), 1, &p), TRANSCRIBE_OK);
  ASSERT_EQ(s->batch_results.size(), 1u);
  EXPECT_EQ(s->batch_results[0].text, " hello world");
  auto& gs = *static_cast<gr::GraniteSession*>(s);
  // Switching the flag on the same session sends even two utterances down the serial path. The
  // results are cleared by hand so that the size check below cannot count the earlier one.
  gs.use_flash = false;
  s->batch_results.clear();
  ASSERT_EQ(gr::run_batch(s, b.ptrs.data(), b.counts.data(), 2, &p), TRANSCRIBE_OK);
  ASSERT_EQ(s->batch_results.size(), 2u);
  EXPECT_EQ(s->batch_results[0].text, " hello world");
  EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The batched cache was never allocated, which shows that neither call took the batched path.
  EXPECT_EQ(gs.kv_batched.k, nullptr);
}

TEST(GraniteRunBatch, AbortStopsWithoutResults) {
  Loaded l(TinyGranite{});
  const Batch b({0.3, 0.3});
  const transcribe_run_params p = params();
  // Both settings are tried because the batched and the serial path each have to notice the abort.
  // Every round takes a new session, so the aborted flag cannot be left over from the round
  // before.
  for (bool use_flash : {true, false}) {
    transcribe_session* s = l.session();
    static_cast<gr::GraniteSession*>(s)->use_flash = use_flash;
    // The callback asks for a stop at its first poll, before any utterance can finish, hence the
    // empty results below.
    s->abort_callback = [](void*) { return true; };
    EXPECT_EQ(gr::run_batch(s, b.ptrs.data(), b.counts.data(), 2, &p), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    EXPECT_TRUE(s->batch_results.empty());
  }
}

}  // namespace

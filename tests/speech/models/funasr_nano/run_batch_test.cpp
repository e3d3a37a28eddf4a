// Several funasr_nano utterances at once: the batched path (one prefill over every prompt,
// lock-step decoding) and the serial fallback against one-by-one runs, utterances without
// audio or too long for the context, the token budget, and the batched cache's reuse.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "tests/speech/kit/batch_outcomes.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/funasr_nano/loaded.h"

namespace {

using funasr_nano_test::Loaded;
using funasr_nano_test::TinyFunAsrNano;
namespace t = funasr_nano_test;

// Runs the same audio through single calls and through a batch on one session, and reduces both to
// comparable outcomes: status, text, segment count and end time. The session's decoder_use_flash
// flag picks the path, true for the batched one and false for the serial one, so several tests
// loop over both. Results are read from the session after a call and copied out, because a later
// run on that session replaces them. The batched cache also lives on the session and outlasts a
// call.
struct Outcome {
  int32_t status;
  std::string text;
  size_t segments;
  int64_t end_ms;
  bool operator==(const Outcome&) const = default;
};

Outcome single(Loaded& l, const std::vector<float>& a) {
  const int32_t st = transcribe_run(l.raw_session(), a.data(), static_cast<int32_t>(a.size()), nullptr);
  const auto& s = l.session();
  // An end time of -1 marks a run without segments, which keeps it apart from a segment ending at
  // 0.
  return {st, s.text, s.segments.size(), s.segments.empty() ? -1 : s.segments[0].t1_ms};
}

// The status of the call as a whole comes back through the reference; the status of each utterance
// is in its outcome.
std::vector<Outcome> batch(Loaded& l, const std::vector<std::vector<float>>& audio, int32_t& status) {
  status = speech_test::run_batch(l.raw_session(), audio);
  std::vector<Outcome> out;
  for (const auto& r : l.session().batch_results)
    out.push_back({r.status, r.text, r.segments.size(), r.segments.empty() ? -1 : r.segments[0].t1_ms});
  return out;
}

// Three different lengths, so the prompts in the batch differ in length as well.
std::vector<std::vector<float>> utterances() {
  return {t::test_audio(1.0, 1), t::test_audio(1.5, 2), t::test_audio(0.7, 3)};
}

TEST(FunAsrNanoBatch, BatchedAndSerialRunsGiveTheOneByOneResults) {
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched);
    Loaded l(TinyFunAsrNano{});
    l.session().decoder_use_flash = batched;
    std::vector<Outcome> want;
    // The single runs go first on the same session, so the batch must also cope with the state
    // they leave behind.
    for (const auto& a : utterances()) want.push_back(single(l, a));
    int32_t status = -1;
    const std::vector<Outcome> got = batch(l, utterances(), status);
    EXPECT_EQ(status, TRANSCRIBE_OK);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got[1].text, " the cat sat");
    EXPECT_EQ(got[1].end_ms, 1500);
    // The batched path makes room for three sequences; the serial one never allocates the batched
    // cache, so its tensor stays null.
    EXPECT_EQ(l.session().kv_batched.n_seq, batched ? 3 : 1);
    EXPECT_EQ(l.session().kv_batched.k != nullptr, batched);
  }
}

TEST(FunAsrNanoBatch, MissingAudioAndInputTooLongAreTheirUtterancesOwn) {
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched);
    TinyFunAsrNano m;
    m.low_frame_rate = false;  // one audio position per frame, so that long audio outgrows the context
    Loaded l(m, TRANSCRIBE_FLASH_AUTO, 420);
    l.session().decoder_use_flash = batched;
    speech_test::LogCapture log;
    int32_t status = -1;
    // At 160 samples a hop and 6 hops a position, 6 s takes about 100 positions against about 17
    // for 1 s. The last input is 160 samples, a single hop, and is refused like the empty one.
    const std::vector<Outcome> got =
        batch(l, {t::test_audio(1.0), {}, t::test_audio(6.0), t::test_audio(0.01)}, status);
    EXPECT_EQ(status, TRANSCRIBE_OK);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], (Outcome{TRANSCRIBE_OK, " the cat sat", 1, 1000}));
    EXPECT_EQ(got[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(got[2].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_EQ(got[2].text, "");
    EXPECT_EQ(got[3].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // The batched message counts from 0 in the caller's order: the long audio is still utterance 2
    // although utterance 1 was refused.
    EXPECT_TRUE(log.contains(batched ? "funasr_nano run_batch: utterance 2 input too long"
                                     : "funasr_nano run: input too long"));
  }
}

TEST(FunAsrNanoBatch, EveryUtteranceTooLong) {
  TinyFunAsrNano m;
  Loaded l(m, TRANSCRIBE_FLASH_AUTO, 300);
  int32_t status = -1;
  const std::vector<Outcome> got = batch(l, utterances(), status);
  // The call succeeds even when no utterance is left to decode.
  EXPECT_EQ(status, TRANSCRIBE_OK);
  ASSERT_EQ(got.size(), 3u);
  for (const Outcome& o : got) EXPECT_EQ(o.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
}

TEST(FunAsrNanoBatch, TokenBudgetKeepsTheText) {
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched);
    TinyFunAsrNano m;
    // Each pair names a token and its successor. "the" and "cat" follow each other forever, so the
    // end token never comes and the budget has to stop the decoding.
    m.chain = {{t::byte_piece('\n'), t::kThe}, {t::kThe, t::kCat}, {t::kCat, t::kThe}};
    Loaded l(m);
    l.session().decoder_use_flash = batched;
    int32_t status = -1;
    const std::vector<Outcome> got = batch(l, {t::test_audio(0.5), t::test_audio(0.8)}, status);
    EXPECT_EQ(status, TRANSCRIBE_OK);
    std::string want;
    // 128 repeats of two tokens are the 256 tokens of the budget.
    for (int i = 0; i < 128; ++i) want += " the cat";
    for (const Outcome& o : got) {
      EXPECT_EQ(o.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
      EXPECT_EQ(o.text, want);
    }
    EXPECT_TRUE(l.session().truncated);
  }
}

TEST(FunAsrNanoBatch, BatchedCacheIsReusedUntilTheBatchSizeChanges) {
  Loaded l(TinyFunAsrNano{});
  int32_t status = -1;
  batch(l, utterances(), status);
  const ggml_backend_buffer_t first = l.session().kv_batched.buffer;
  ASSERT_NE(first, nullptr);
  batch(l, utterances(), status);
  // The same buffer address shows that the second batch of three allocated nothing new.
  EXPECT_EQ(l.session().kv_batched.buffer, first);
  EXPECT_EQ(l.session().kv_batched.n_seq, 3);
  std::vector<std::vector<float>> two = utterances();
  two.pop_back();
  const std::vector<Outcome> got = batch(l, two, status);
  // The sequence count is checked here and not the address, since a new allocation may land at the
  // old one.
  EXPECT_EQ(l.session().kv_batched.n_seq, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, " the cat sat");
}

bool always_abort(void*) {
  return true;
}

TEST(FunAsrNanoBatch, ArgumentsAndAbort) {
  Loaded l(TinyFunAsrNano{});
  const std::vector<float> a = t::test_audio(0.5);
  const float* ptrs[] = {a.data(), a.data()};
  const int32_t counts[] = {static_cast<int32_t>(a.size()), static_cast<int32_t>(a.size())};
  // Calls the model's own entry directly, so its argument checks are the ones tested.
  const auto run_batch = l.raw_model()->ops->run_batch;
  EXPECT_EQ(run_batch(nullptr, ptrs, counts, 2, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(run_batch(l.raw_session(), nullptr, counts, 2, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(run_batch(l.raw_session(), ptrs, nullptr, 2, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(run_batch(l.raw_session(), ptrs, counts, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(l.session().batch_results.empty());
  // Installed after the argument checks, so that none of those refusals can come from the abort.
  l.session().abort_callback = always_abort;
  EXPECT_EQ(run_batch(l.raw_session(), ptrs, counts, 2, nullptr), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(l.session().aborted);
  // An aborted batch leaves no partial results.
  EXPECT_TRUE(l.session().batch_results.empty());
}

}  // namespace

/*
 * Runs utterances through a session either one by one or as a batch, and copies what each run
 * leaves into comparable outcome records. Both paths fill the fields in the same order, so a plain
 * equality check compares them.
 */
#include "tests/speech/kit/batch_outcomes.h"

#include <gtest/gtest.h>

#include "speech/core/model.h"
#include "speech/core/transcript_bound.h"

namespace speech_test {

int32_t run_batch(transcribe_session* session, const std::vector<std::vector<float>>& audio,
                  const transcribe_run_params* rp) {
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  for (const auto& a : audio) {
    // data() of an empty vector may or may not be null, so null is passed explicitly.
    ptrs.push_back(a.empty() ? nullptr : a.data());
    counts.push_back(static_cast<int32_t>(a.size()));
  }
  // Clearing first keeps results of an earlier batch from being read as this one's if the call
  // stops early.
  session->batch_results.clear();
  return transcribe::run_batch_bounded(session, ptrs.data(), counts.data(),
                                       static_cast<int32_t>(audio.size()), rp);
}

RunOutcome BatchSession::single(const std::vector<float>& audio, const transcribe_run_params* rp) {
  transcribe_session* s = raw_session();
  const int32_t st = transcribe_run(s, audio.data(), static_cast<int32_t>(audio.size()), rp);
  return {st,          transcribe_full_text(s), transcribe_raw_text(s),
          s->language, s->segments.size(),      s->segments.empty() ? -1 : s->segments[0].t1_ms};
}

std::vector<RunOutcome> BatchSession::batch(const std::vector<std::vector<float>>& audio, int32_t& status,
                                            const transcribe_run_params* rp) {
  transcribe_session* s = raw_session();
  status = run_batch(s, audio, rp);
  std::vector<RunOutcome> out;
  for (const auto& r : s->batch_results)
    out.push_back({r.status, r.text, r.raw_text, r.language, r.segments.size(),
                   r.segments.empty() ? -1 : r.segments[0].t1_ms});
  return out;
}

std::vector<RunOutcome> expect_batch_of_single_runs(BatchSession& b,
                                                    const std::vector<std::vector<float>>& audio,
                                                    const transcribe_run_params* rp) {
  std::vector<RunOutcome> want;
  // The single runs use the same session as the batch, so their outcomes are copied out before it
  // runs.
  for (const auto& a : audio) want.push_back(b.single(a, rp));
  int32_t status = -1;
  const std::vector<RunOutcome> got = b.batch(audio, status, rp);
  // These expectations are non-fatal, so the batch's outcomes are returned even on a mismatch.
  EXPECT_EQ(status, TRANSCRIBE_OK);
  EXPECT_EQ(got, want);
  return got;
}

}  // namespace speech_test

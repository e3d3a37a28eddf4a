/*
 * Runs the utterances of a batch one after another and collects one record for each in the
 * session's batch results. Three variants wrap a family's single run and differ in what they reset
 * beforehand and what they keep of a failure, while a fourth decodes slices of an encoder output
 * computed for the whole batch. They all ask the session's abort callback between utterances. The
 * batched greedy decoders at the end only hand that same check to the shared loops.
 */
#include "speech/core/session_batch.h"

#include <algorithm>

#include "speech/core/run.h"

namespace transcribe {
namespace {

// The session's abort callback as the decoders ask it; a true answer marks the session.
AbortCheck session_abort(transcribe_session* session) {
  // The check holds the bare session pointer, so the session must outlive it. Without a session or
  // a callback it answers false. It only raises the aborted flag and never lowers it.
  return [session] {
    if (session == nullptr || session->abort_callback == nullptr) return false;
    if (!session->abort_callback(session->abort_user_data)) return false;
    session->aborted = true;
    return true;
  };
}

// Abort check and a missing utterance's record around `one`, which makes the others' records.
transcribe_status each_utterance(transcribe_session* session, const float* const* samples,
                                 const int32_t* n_samples, int32_t count,
                                 const std::function<UtteranceResult(int32_t index)>& one) {
  const AbortCheck should_abort = session_abort(session);
  for (int32_t i = 0; i < count; ++i) {
    // An abort keeps the records made so far, so the batch results may be shorter than `count`.
    if (should_abort()) return TRANSCRIBE_ERR_ABORTED;
    const bool present = samples[i] != nullptr && n_samples[i] >= 1;
    // A missing utterance still takes a slot, which keeps record i matched to input i when the
    // results started empty.
    utterance_results_push_back(session, present ? one(i) : status_record(TRANSCRIBE_ERR_INVALID_ARGUMENT));
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_each_utterance(transcribe_session* session, SingleRun run, const float* const* samples,
                                     const int32_t* n_samples, int32_t count,
                                     const transcribe_run_params* params) {
  return each_utterance(session, samples, n_samples, count, [&](int32_t i) {
    session_clear_results(session);
    // The run is an argument of the snapshot, so it has finished before the session's fields are
    // read. A failed run keeps whatever results it left.
    return snapshot_utterance_result(session, run(session, samples[i], n_samples[i], params));
  });
}

transcribe_status run_each_utterance_clean_failures(transcribe_session* session, SingleRun run,
                                                    const float* const* samples, const int32_t* n_samples,
                                                    int32_t count, const transcribe_run_params* params) {
  return each_utterance(session, samples, n_samples, count, [&](int32_t i) {
    session->truncated = false;
    const transcribe_status st = run(session, samples[i], n_samples[i], params);
    // A truncated output counts as a result and keeps its text; other failures leave a bare
    // status, so half-made results do not reach the record.
    return st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED
               ? snapshot_utterance_result(session, st)
               : status_record(st);
  });
}

transcribe_status run_each_utterance_afresh(transcribe_session* session, SingleRun run,
                                            const float* const* samples, const int32_t* n_samples,
                                            int32_t count, const transcribe_run_params* params) {
  // Collected outside the loop because the session's flag is lowered before each run. If the
  // second of three utterances is cut, the third run clears the flag, and this variable brings it
  // back at the end.
  bool any_truncated = false;
  const transcribe_status status = each_utterance(session, samples, n_samples, count, [&](int32_t i) {
    session_clear_results(session);
    session->truncated = false;
    session->frontend_us = session->encode_us = session->decode_us = 0;
    const transcribe_status st = run(session, samples[i], n_samples[i], params);
    any_truncated = any_truncated || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
    return st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED
               ? snapshot_utterance_result(session, st)
               : status_record(st);
  });
  // After an abort the session's flag stays as the last run left it.
  if (status == TRANSCRIBE_OK) session->truncated = any_truncated;
  return status;
}

transcribe_status run_batch_collect(transcribe_session* session, int n, const float* base, size_t stride,
                                    int64_t encode_time_us, int64_t frontend_time_us,
                                    const UtteranceDecoder& utterance_decoder) {
  if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const AbortCheck should_abort = session_abort(session);
  // At least 1, so it can serve as a divisor. The division is whole: 10 microseconds over 4
  // utterances records 2 for each.
  const int64_t share = std::max(n, 1);
  for (int i = 0; i < n; ++i) {
    if (should_abort()) return TRANSCRIBE_ERR_ABORTED;
    session_clear_results(session);
    // Slices lie `stride` floats apart: with a stride of 1000, utterance 2 starts at float 2000.
    // Without a base the decoder gets null and must find its input by index.
    const transcribe_status status = utterance_decoder(i, base != nullptr ? base + i * stride : nullptr);
    UtteranceResult result = snapshot_utterance_result(session, status);
    // Replaces the times copied from the session, since the front end and encoder ran once for the
    // batch; the decode time stays the utterance's own.
    result.frontend_us = frontend_time_us / share;
    result.encode_us = encode_time_us / share;
    utterance_results_push_back(session, std::move(result));
  }
  return TRANSCRIBE_OK;
}

transcribe_status encdec_greedy_decode_batched(transcribe_session* session, ggml_backend_sched_t sched,
                                               const StepBuilder& step_builder, const int32_t* prompt,
                                               int prompt_len, int initial_capacity, int max_new_tokens,
                                               int kv_limit, int32_t eos_id, int batch, const uint8_t* active,
                                               std::vector<std::vector<int32_t>>& outputs, int* steps_out,
                                               std::vector<uint8_t>* unfinished) {
  // The loop takes an abort check instead of a session, so this wrapper is where the session's
  // callback and aborted flag come in.
  return encdec_greedy_decode_loop(session_abort(session), sched, step_builder, prompt, prompt_len,
                                   initial_capacity, max_new_tokens, kv_limit, eos_id, batch, active, outputs,
                                   steps_out, unfinished);
}

namespace causal_lm {

transcribe_status greedy_decode_batched(transcribe_session* session, ggml_backend_sched_t sched,
                                        const BatchedStepIO& io, int n_seq, int n_kv, int32_t end_token,
                                        int max_tokens, const BatchedDecodeState& state,
                                        std::vector<std::vector<int32_t>>& out_tokens, DecodeStats* stats,
                                        std::vector<uint8_t>* truncated) {
  return greedy_decode_batched_loop(session_abort(session), sched, io, n_seq, n_kv, end_token, max_tokens,
                                    state, out_tokens, stats, truncated);
}

}  // namespace causal_lm
}  // namespace transcribe

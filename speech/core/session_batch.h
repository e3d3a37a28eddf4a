// Batched-run helpers bound to a session: the per-utterance collection loop and the two
// greedy decoders with the session's abort callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "speech/core/batched_decode.h"
#include "speech/core/debug_dump.h"
#include "speech/core/model.h"

namespace transcribe {

// Decodes utterance `index` from its slice of the batched encoder output.
using UtteranceDecoder = std::function<transcribe_status(int index, const float* data)>;

// The family's session behind a batched run whose arguments hold: samples and counts for
// n >= 1 utterances, and a session whose model has a backend and its front end; null
// otherwise (the call's status is then 1).
template <class Session, class Model>
Session* batch_session(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                       int32_t n) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr)
    return nullptr;
  const auto& m = *static_cast<const Model*>(session->model);
  if (m.selection.backends.empty() || !m.frontend) return nullptr;
  return static_cast<Session*>(session);
}

// A family's single run.
using SingleRun = transcribe_status (*)(transcribe_session*, const float*, int32_t,
                                        const transcribe_run_params*);

// For each utterance: abort check, clear results, the single run, its snapshot into the
// batch results; a missing utterance (null or empty) gets a record of status 2 only.
transcribe_status run_each_utterance(transcribe_session* session, SingleRun run, const float* const* samples,
                                     const int32_t* n_samples, int32_t count,
                                     const transcribe_run_params* params);

// The same for runs that leave a failed utterance's results half made: the truncated flag is
// cleared before each run, and a failed run's record carries its status only (a truncated
// output keeps its text).
transcribe_status run_each_utterance_clean_failures(transcribe_session* session, SingleRun run,
                                                    const float* const* samples, const int32_t* n_samples,
                                                    int32_t count, const transcribe_run_params* params);

// The same for runs that keep their own times and truncated flag: before each run the
// results are cleared, the flag lowered and the times zeroed, and after the last the flag
// stands when any run was cut.
transcribe_status run_each_utterance_afresh(transcribe_session* session, SingleRun run,
                                            const float* const* samples, const int32_t* n_samples,
                                            int32_t count, const transcribe_run_params* params);

// The batched run of a family whose batched path needs flash attention in the decoder: the
// utterances one at a time through `run` when there is one, without flash attention, or
// while dumping (dumping wants every tap of the serial path; the switch read here when no
// earlier run has), otherwise `batched(session, model)`; status 1 when batch_session refuses the call.
template <class Session, class Model, class Batched>
transcribe_status run_batch_or_each(transcribe_session* session, SingleRun run, const float* const* samples,
                                    const int32_t* n_samples, int32_t n, const transcribe_run_params* params,
                                    Batched batched) {
  Session* s = batch_session<Session, Model>(session, samples, n_samples, n);
  if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!s->decoder_use_flash || n == 1 || debug_dump_init())
    return run_each_utterance_afresh(s, run, samples, n_samples, n, params);
  return batched(*s, *static_cast<const Model*>(s->model));
}

// For each utterance: abort check, clear results, decode, snapshot into the batch results
// with the batch-wide front-end and encode times split evenly. A failing utterance keeps
// its status in its result and does not stop the loop.
transcribe_status run_batch_collect(transcribe_session* session, int n, const float* base, size_t stride,
                                    int64_t encode_time_us, int64_t frontend_time_us,
                                    const UtteranceDecoder& utterance_decoder);

transcribe_status encdec_greedy_decode_batched(transcribe_session* session, ggml_backend_sched_t sched,
                                               const StepBuilder& step_builder, const int32_t* prompt,
                                               int prompt_len, int initial_capacity, int max_new_tokens,
                                               int kv_limit, int32_t eos_id, int batch, const uint8_t* active,
                                               std::vector<std::vector<int32_t>>& outputs, int* steps_out,
                                               std::vector<uint8_t>* unfinished);

namespace causal_lm {

transcribe_status greedy_decode_batched(transcribe_session* session, ggml_backend_sched_t sched,
                                        const BatchedStepIO& io, int n_seq, int n_kv, int32_t end_token,
                                        int max_tokens, const BatchedDecodeState& state,
                                        std::vector<std::vector<int32_t>>& out_tokens, DecodeStats* stats,
                                        std::vector<uint8_t>* truncated);

}  // namespace causal_lm
}  // namespace transcribe

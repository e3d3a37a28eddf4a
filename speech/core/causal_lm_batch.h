// What the audio-language families' batched runs share after their own front ends and
// encoders: the batched key/value cache kept between batches, and each utterance's record
// with its share of the batch's times.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/causal_lm_session.h"
#include "speech/core/compute_runner.h"
#include "speech/core/model.h"
#include "speech/core/session_batch.h"
#include "speech/core/session_graph.h"

namespace transcribe::causal_lm {

// The batched cache for `n_seq` sequences of `n_ctx` positions: the one the last batch made,
// cleared, when it has that shape, otherwise made afresh. False when it cannot be made.
bool reuse_batched_cache(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_seq,
                         const CacheDims& dims, int32_t kv_type);

// The same for the session's batched cache, whose shape the session records (0 when it
// could not be made).
bool reuse_batched_cache(CausalLmSession& session, ggml_backend_t backend, int32_t n_ctx, int32_t n_seq,
                         const CacheDims& dims);

// The same; when the cache cannot be made, status 7 after "<family> run_batch: batched KV
// cache allocation failed (n_ctx=N x B utterances) — out of memory. Lower
// transcribe_session_params.n_ctx or the batch size."
transcribe_status batched_cache(CausalLmSession& session, ggml_backend_t backend, int32_t n_ctx,
                                int32_t n_seq, const CacheDims& dims, const char* family);

// One prefill over every active prompt, on the graph `build(ctx)` adds to a fresh graph
// context of `mib` MiB; status 4 when the context, the graph or its compute fails. Each
// active prompt's first token starts the lock-step decode.
template <class Build>
transcribe_status prefill_batch(transcribe_session& s, size_t mib, Build build,
                                const std::vector<BatchedPrompt>& prompts, int64_t hidden,
                                BatchedDecodeState& state, std::vector<std::vector<int32_t>>& tokens) {
  if (!new_compute_ctx(s, mib * 1024 * 1024)) return TRANSCRIBE_ERR_GGUF_LOAD;
  const BatchedPromptGraph g = build(s.graph_ctx);
  if (g.graph == nullptr || !allocate_graph(s, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  upload_batched_prompts(g, prompts, hidden);
  if (compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
  start_batched_decode(g, prompts, state, tokens);
  return TRANSCRIBE_OK;
}

// Lock-step greedy decoding from `state` on the step graph `build(ctx)` adds to a fresh
// graph context of `mib` MiB (status 4 when it cannot be made), on the session's threads.
template <class Build>
transcribe_status decode_batch(transcribe_session& s, size_t mib, Build build, int32_t n_seq, int32_t n_kv,
                               int32_t end_token, int32_t max_tokens, const BatchedDecodeState& state,
                               std::vector<std::vector<int32_t>>& tokens, DecodeStats& stats,
                               std::vector<uint8_t>& truncated) {
  if (!new_compute_ctx(s, mib * 1024 * 1024)) return TRANSCRIBE_ERR_GGUF_LOAD;
  const BatchedStepGraph g = build(s.graph_ctx);
  if (g.graph == nullptr || !allocate_graph(s, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  sched_set_n_threads(s.sched, s.n_threads);
  return greedy_decode_batched(&s, s.sched, g.io(), n_seq, n_kv, end_token, max_tokens, state, tokens, &stats,
                               &truncated);
}

// The batch's totals, shared evenly among the utterances that were decoded.
struct BatchTimes {
  int64_t frontend_us = 0;
  int64_t encode_us = 0;
  int64_t decode_us = 0;
  int32_t n_decoded = 1;
};

// Whether utterance `k`'s decode was cut by the batched decoder's limits.
bool was_cut(const std::vector<uint8_t>& truncated, size_t k);

// Pushes a decoded utterance's record: status 18 when `cut` (the session's truncated flag
// then set), 0 otherwise, and its share of the times.
void push_decoded(transcribe_session& session, UtteranceResult record, bool cut, const BatchTimes& times);

}  // namespace transcribe::causal_lm

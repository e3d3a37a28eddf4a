/*
 * Rounds position counts up to coarse sizes so that batches of similar length ask for the same
 * cache shape and can reuse the allocation. decode_spliced_batch takes its size from
 * doubled_positions, gets the cache through batched_cache before building any graph, and ends in
 * push_decoded for each active utterance. Prompts must have passed batch_prompt_fits first,
 * because the size is capped at the context.
 */
#include "speech/core/causal_lm_batch.h"

#include <algorithm>
#include <utility>

#include "speech/core/log.h"
#include "speech/core/run.h"

namespace transcribe::causal_lm {

int32_t doubled_positions(int64_t need, int32_t cap) {
  int64_t positions = 1024;
  while (positions < need) positions *= 2;
  // The cap is applied in 64 bits before narrowing and may cut below `need`: 1500 gives 2048, or
  // 1800 under a cap of 1800.
  return static_cast<int32_t>(std::min<int64_t>(positions, cap));
}

bool reuse_single_cache(CausalLmSession& session, ggml_backend_t backend, int32_t positions,
                        const CacheDims& dims) {
  KvCache& kv = session.kv;
  // A larger cache also serves, so n_ctx may exceed `positions` afterwards.
  if (kv.k != nullptr && kv.n_ctx >= positions) {
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.n_used = 0;
    kv.head = 0;
    return true;
  }
  kv_free(kv);
  return kv_init(kv, backend, positions, dims.n_kv_heads, dims.head_dim, dims.n_layers, kv_type_for(session));
}

bool reuse_batched_cache(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_seq,
                         const CacheDims& dims, int32_t kv_type) {
  // The shape must match exactly, since both tensors are sized by n_ctx times n_seq.
  if (kv.k != nullptr && kv.n_seq == n_seq && kv.n_ctx == n_ctx) {
    ggml_backend_buffer_clear(kv.buffer, 0);
    return true;
  }
  kv_free(kv);
  return kv_init_batched(kv, backend, n_ctx, dims.n_kv_heads, dims.head_dim, dims.n_layers, n_seq, kv_type);
}

bool reuse_batched_cache(CausalLmSession& session, ggml_backend_t backend, int32_t n_ctx, int32_t n_seq,
                         const CacheDims& dims) {
  const bool made =
      reuse_batched_cache(session.kv_batched, backend, n_ctx, n_seq, dims, kv_type_for(session));
  session.kv_batched_n = made ? n_seq : 0;
  session.kv_batched_capacity = made ? n_ctx : 0;
  return made;
}

transcribe_status batched_cache(CausalLmSession& session, ggml_backend_t backend, int32_t n_ctx,
                                int32_t n_seq, const CacheDims& dims, const char* family) {
  if (reuse_batched_cache(session, backend, n_ctx, n_seq, dims)) return TRANSCRIBE_OK;
  log_printf(
      TRANSCRIBE_LOG_ERROR,
      "%s run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xE2\x80\x94 out of "
      "memory. Lower transcribe_session_params.n_ctx or the batch size.",
      family, n_ctx, n_seq);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

bool batch_prompt_fits(const char* family, int32_t k, int32_t T_audio, int32_t T_prompt, int32_t reserve,
                       int32_t context) {
  // T_prompt already includes the audio rows: 1500 rows with a reserve of 256 need 1756, which a
  // context of 1756 still admits.
  const int64_t need = static_cast<int64_t>(T_prompt) + reserve;
  if (need <= context) return true;
  log_printf(
      TRANSCRIBE_LOG_ERROR,
      "%s run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room "
      "for output within the %d-token context (need %d). Shorten the audio (see "
      "transcribe_capabilities.max_audio_ms) or split it.",
      family, k, T_audio, T_prompt - T_audio, context, static_cast<int>(need));
  return false;
}

bool was_cut(const std::vector<uint8_t>& truncated, size_t k) {
  // An index past the end counts as not cut.
  return k < truncated.size() && truncated[k] != 0;
}

void push_decoded(transcribe_session& session, UtteranceResult record, bool cut, const BatchTimes& times) {
  record.status = cut ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
  // Set but not cleared here, so one cut utterance marks the whole session.
  if (cut) session.truncated = true;
  // This is the divisor, at least 1 to avoid dividing by zero; 1000 us over 3 utterances records
  // 333 each.
  const int64_t share = std::max(times.n_decoded, 1);
  record.frontend_us = times.frontend_us / share;
  record.encode_us = times.encode_us / share;
  record.decode_us = times.decode_us / share;
  utterance_results_push_back(&session, std::move(record));
}

}  // namespace transcribe::causal_lm

/*
 * Holds the small decisions and the failure messages that one-utterance runs share: how much
 * context to use, whether the prompt fits, getting the cache, and turning the generated ids into
 * text. Each failure path logs under the family's name and returns the matching status, so a run
 * can return the result directly.
 */
#include "speech/core/causal_lm_single.h"

#include "speech/core/causal_lm_batch.h"
#include "speech/core/log.h"

namespace transcribe::causal_lm {

// Zero or a negative n_ctx means no limit of its own, and a larger one is capped: with 4096
// positions, 0 gives 4096, 1024 gives 1024 and 8192 gives 4096.
int32_t context_limit(int32_t session_n_ctx, int32_t positions) {
  return session_n_ctx > 0 && session_n_ctx < positions ? session_n_ctx : positions;
}

transcribe_status single_cache(CausalLmSession& session, ggml_backend_t backend, int32_t positions,
                               const CacheDims& dims, const char* family) {
  if (reuse_single_cache(session, backend, positions, dims)) return TRANSCRIBE_OK;
  return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                  "%s run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
                  "\xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                  family, positions, dims.n_kv_heads, dims.head_dim, dims.n_layers);
}

transcribe_status prompt_fits(const char* family, int32_t T_audio, int32_t T_prompt, int32_t reserve,
                              int32_t context) {
  // T_prompt already includes the audio rows. The sum is 64-bit so that a large reserve cannot
  // wrap and seem to fit. With reserve 256 and context 2048, a prompt of 1792 just fits, while
  // 1800 needs 2056 and is refused.
  const int64_t need = static_cast<int64_t>(T_prompt) + reserve;
  if (need <= context) return TRANSCRIBE_OK;
  return log_fail(
      TRANSCRIBE_ERR_INPUT_TOO_LONG,
      "%s run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output within the "
      "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split "
      "it into segments.",
      family, T_audio, T_prompt - T_audio, context, static_cast<int>(need));
}

transcribe_status prefill_allocation_failed(const char* family, int32_t T_prompt) {
  return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                  "%s run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
                  "transcribe_session_params.n_ctx or shorten the audio.",
                  family, T_prompt);
}

transcribe_status step_allocation_failed(const char* family) {
  return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                  "%s step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
                  "transcribe_session_params.n_ctx or shorten the audio.",
                  family);
}

// Only logs; the caller decides that the output was cut and still owns the status and text.
void warn_truncated(const char* family, size_t n_tokens) {
  log_printf(TRANSCRIBE_LOG_WARN,
             "%s run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget before "
             "end-of-stream; the transcript may be incomplete.",
             family, static_cast<int>(n_tokens));
}

// Takes the ids by value, so the caller's list keeps its end token. Only one is dropped, and only
// at the end: with eos 2, {5, 2, 2} decodes as {5, 2}. The empty check comes first because back()
// on an empty vector is undefined.
std::string text_before_end(const Tokenizer& tokenizer, std::vector<int32_t> ids, int32_t eos) {
  if (!ids.empty() && ids.back() == eos) ids.pop_back();
  return tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
}

}  // namespace transcribe::causal_lm

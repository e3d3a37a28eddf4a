// The decoder graphs: the core's causal-LM blocks over the spliced prompt embeddings, the
// final RMS norm and the tied head.
#include "speech/models/qwen3_asr/decoder_graphs.h"

#include "ggml.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/causal_lm_stack.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"

namespace transcribe::qwen3_asr {
// Arguments are passed on unchecked here. Only the two flag bits are unpacked: one selects flash
// attention, the other limits the output to the last row. The trailing options mark audio as
// required and supply the names for messages.
QwenAsrPrefillGraph build_prefill_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                        const causal_lm::KvCache& kv, int32_t T_prompt, int32_t T_enc,
                                        int32_t prefix_len, int32_t suffix_len, uint32_t flags) {
  return causal_lm::build_spliced_prefill(
      ctx, causal_lm::rotary_decoder_of(w, hp), kv, T_prompt, T_enc, prefix_len, suffix_len,
      (flags & kPrefillFlash) != 0, (flags & kPrefillLastRowOnly) != 0,
      {.family = "qwen3_asr", .audio_required = true, .audio_count = "T_enc"});
}

QwenAsrStepGraph build_step_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                  const causal_lm::KvCache& kv, int32_t max_n_kv, bool use_flash) {
  return causal_lm::build_step_graph(ctx, causal_lm::rotary_decoder_of(w, hp), kv, max_n_kv, use_flash,
                                     "qwen3_asr step");
}

// Builds one prompt graph for B sequences, with Tm and T_enc_max as the longest prompt and audio
// lengths in the batch. Every rejected argument returns a default-constructed result, so callers
// detect failure by its null graph.
QwenAsrPrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                       const QwenAsrHParams& hp, const causal_lm::KvCache& kv,
                                                       int32_t Tm, int32_t T_enc_max, int32_t B,
                                                       bool use_flash) {
  QwenAsrPrefillGraphBatched g;
  if (ctx == nullptr || Tm <= 0 || T_enc_max <= 0 || B <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)", Tm,
               T_enc_max, B);
    return g;
  }
  // The cache must have been made for exactly this batch size; one for 4 sequences is refused for
  // a batch of 3.
  if (kv.k == nullptr || kv.n_seq != B) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): kv_cache mismatch");
    return g;
  }
  if (!use_flash) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): requires use_flash");
    return g;
  }
  // The whole prompt has to fit in the cache. With n_ctx = 512, a Tm of 512 passes and 513 is
  // refused.
  if (kv.n_ctx < Tm) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", Tm, kv.n_ctx);
    return g;
  }
  // Starts at -1 because 0 is a valid block index. A value of 0 or more names the block that
  // failed, and only then is the message below logged.
  int32_t failed = -1;
  g = causal_lm::build_batched_prompt_graph(ctx, causal_lm::rotary_decoder_of(w, hp), kv, Tm, T_enc_max, B,
                                            use_flash, {"qwen3_asr prefill(batched)", true}, &failed);
  if (g.graph == nullptr && failed >= 0)
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): block %d failed", failed);
  return g;
}

// Batched counterpart of the single-step graph, for a cache already sized to B sequences. max_n_kv
// is the number of cache positions the graph is built for, so it may equal n_ctx but not exceed
// it.
QwenAsrStepGraphBatched build_step_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                 const QwenAsrHParams& hp, const causal_lm::KvCache& kv,
                                                 int32_t max_n_kv, int32_t B, bool use_flash) {
  QwenAsrStepGraphBatched g;
  if (ctx == nullptr || max_n_kv <= 0 || B <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)",
               max_n_kv, B);
    return g;
  }
  if (kv.k == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): kv_cache not initialized");
    return g;
  }
  if (kv.n_seq != B) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", kv.n_seq, B);
    return g;
  }
  if (kv.n_ctx < max_n_kv) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d", max_n_kv,
               kv.n_ctx);
    return g;
  }
  // Unlike the single-sequence step, which passes use_flash through, the batched one accepts only
  // flash attention.
  if (!use_flash) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): requires use_flash");
    return g;
  }
  // Same convention as in the batched prefill: a null graph with failed still at -1 means the
  // failure wasn't tied to a block, and nothing is logged here.
  int32_t failed = -1;
  g = causal_lm::build_batched_step_graph(ctx, causal_lm::rotary_decoder_of(w, hp), kv, max_n_kv, B,
                                          use_flash, {"qwen3_asr step(batched)", true}, &failed);
  if (g.graph == nullptr && failed >= 0)
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): block %d build failed", failed);
  return g;
}

}  // namespace transcribe::qwen3_asr

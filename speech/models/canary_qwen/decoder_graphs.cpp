/*
 * Builds the decoder graphs for prompt prefill and single-token steps, each in a plain and a
 * batched form. Every builder converts the weights and hyperparameters with rotary_decoder_of and
 * delegates to the shared causal-LM code, so prefill and step always describe the same decoder.
 * Building only records operations in the ggml context; computing the graph is left to the caller.
 */
#include "speech/models/canary_qwen/decoder_graphs.h"

#include <cstdio>

#include "ggml.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/causal_lm_stack.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"

namespace transcribe::canary_qwen {
// The caller supplies the prompt's split into prefix, audio and suffix lengths, which must agree
// with the token sequence it feeds later. The designated initializers have to stay in the
// declaration order of the options struct, as C++20 requires.
CanaryQwenPrefillGraph build_prefill_graph(ggml_context* ctx, const CanaryQwenWeights& w,
                                           const CanaryQwenHParams& hp, const causal_lm::KvCache& kv,
                                           int32_t T_prompt, int32_t T_audio, int32_t prefix, int32_t suffix,
                                           bool use_flash, bool last_only) {
  return causal_lm::build_spliced_prefill(ctx, causal_lm::rotary_decoder_of(w, hp), kv, T_prompt, T_audio,
                                          prefix, suffix, use_flash, last_only,
                                          {.family = "canary_qwen",
                                           .audio = "dec.audio_in",
                                           .logits = "dec.logits_raw.gen0",
                                           .middle_layer = true,
                                           .token_rows = false});
}

// Steps continue from what the prefill left in the cache, so both need the same `kv`. The cache
// arrives by const reference: keeping track of its fill level is up to the caller.
CanaryQwenStepGraph build_step_graph(ggml_context* ctx, const CanaryQwenWeights& w,
                                     const CanaryQwenHParams& hp, const causal_lm::KvCache& kv,
                                     int32_t max_n_kv, bool use_flash) {
  return causal_lm::build_step_graph(ctx, causal_lm::rotary_decoder_of(w, hp), kv, max_n_kv, use_flash,
                                     "canary_qwen step");
}

// One length T and one T_audio_max serve the whole batch, so shorter utterances have to be fitted
// to these common sizes by the caller.
CanaryQwenPrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                          const CanaryQwenHParams& hp,
                                                          const causal_lm::KvCache& kv_batched, int32_t T,
                                                          int32_t T_audio_max, int32_t n_batch,
                                                          bool use_flash) {
  return causal_lm::checked_batched_prompt_graph(ctx, causal_lm::rotary_decoder_of(w, hp), kv_batched, T,
                                                 T_audio_max, n_batch, use_flash,
                                                 "canary_qwen prefill(batched)", {});
}

// Needs the batched cache and the same n_batch as the batched prefill, because each row continues
// its own utterance.
CanaryQwenStepGraphBatched build_step_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                    const CanaryQwenHParams& hp,
                                                    const causal_lm::KvCache& kv_batched, int32_t max_n_kv,
                                                    int32_t n_batch, bool use_flash) {
  return causal_lm::checked_batched_step_graph(ctx, causal_lm::rotary_decoder_of(w, hp), kv_batched, max_n_kv,
                                               n_batch, use_flash, "canary_qwen step(batched)", {});
}

}  // namespace transcribe::canary_qwen

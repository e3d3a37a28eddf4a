/*
 * Connects the funasr_nano weights and hyperparameters to the shared causal-LM graph builders.
 * Each function turns them into a decoder description with rotary_decoder_of and forwards it with
 * the caller's context and key-value cache. A prefill and the steps that follow it need the same
 * cache, since the cache is what carries the prompt from one graph to the next.
 */
#include "speech/models/funasr_nano/decoder_graphs.h"

#include <cstdio>

#include "ggml.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/causal_lm_stack.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"

namespace transcribe::funasr_nano {
// Unpacks the options into the separate flags the shared builder takes, and supplies the names
// under which this family's audio input, spliced embeddings and logits appear.
FunAsrNanoPrefillGraph build_prefill_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                           const FunAsrNanoHParams& hp, const causal_lm::KvCache& kv,
                                           int32_t T_prompt, int32_t T_audio, int32_t prefix_len,
                                           int32_t suffix_len, PrefillOptions options) {
  return causal_lm::build_spliced_prefill(ctx, causal_lm::rotary_decoder_of(w, hp), kv, T_prompt, T_audio,
                                          prefix_len, suffix_len, options.flash, options.last_row_only,
                                          {.family = "funasr_nano",
                                           .audio = "dec.audio_in",
                                           .spliced = "dec.inputs_embeds.with_audio",
                                           .logits = "dec.logits_raw.prefill"});
}

// The step has no token or audio argument: only the cache, its extent n_kv and the attention
// choice shape the graph.
FunAsrNanoStepGraph build_step_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                     const FunAsrNanoHParams& hp, const causal_lm::KvCache& kv, int32_t n_kv,
                                     bool flash) {
  return causal_lm::build_step_graph(ctx, causal_lm::rotary_decoder_of(w, hp), kv, n_kv, flash,
                                     "funasr_nano step");
}

// A single T serves all B utterances, so the whole batch has one prompt length. The empty braces
// leave the last argument at its defaults.
FunAsrNanoPrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                          const FunAsrNanoHParams& hp,
                                                          const causal_lm::KvCache& kv_batched, int32_t T,
                                                          int32_t n_audio, int32_t B, bool flash) {
  return causal_lm::checked_batched_prompt_graph(ctx, causal_lm::rotary_decoder_of(w, hp), kv_batched, T,
                                                 n_audio, B, flash, "funasr_nano prefill(batched)", {});
}

// B and kv_batched have to agree with the batched prefill, whose cached rows these steps continue.
FunAsrNanoStepGraphBatched build_step_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                    const FunAsrNanoHParams& hp,
                                                    const causal_lm::KvCache& kv_batched, int32_t n_kv,
                                                    int32_t B, bool flash) {
  return causal_lm::checked_batched_step_graph(ctx, causal_lm::rotary_decoder_of(w, hp), kv_batched, n_kv, B,
                                               flash, "funasr_nano step(batched)", {});
}

}  // namespace transcribe::funasr_nano

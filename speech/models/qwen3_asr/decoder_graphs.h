// The qwen3_asr decoder graphs around the core's causal-LM blocks: the prompt prefill of
// one utterance (which splices the audio embeddings over the placeholders), its one-token
// step, and the batched forms of both. Each ends in the tied head (the token embedding)
// and, except the single prefill, in an argmax inside the graph. Builders only add nodes;
// the callers allocate, upload and compute.
#pragma once

#include <cstdint>

#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/spliced_prefill.h"
#include "speech/models/qwen3_asr/hparams.h"
#include "speech/models/qwen3_asr/weights.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::qwen3_asr {

// Flags of build_prefill_graph.
inline constexpr uint32_t kPrefillFlash = 1u << 0;
inline constexpr uint32_t kPrefillLastRowOnly = 1u << 8;

using QwenAsrPrefillGraph = causal_lm::SplicedPrefillGraph;

using QwenAsrStepGraph = causal_lm::StepGraph;

using QwenAsrPrefillGraphBatched = causal_lm::BatchedPromptGraph;
using QwenAsrStepGraphBatched = causal_lm::BatchedStepGraph;

QwenAsrPrefillGraph build_prefill_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                        const causal_lm::KvCache& kv, int32_t T_prompt, int32_t T_enc,
                                        int32_t prefix_len, int32_t suffix_len, uint32_t flags);
QwenAsrStepGraph build_step_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                  const causal_lm::KvCache& kv, int32_t max_n_kv, bool use_flash);
QwenAsrPrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                       const QwenAsrHParams& hp, const causal_lm::KvCache& kv,
                                                       int32_t T_prompt_max, int32_t T_enc_max,
                                                       int32_t n_batch, bool use_flash);
QwenAsrStepGraphBatched build_step_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                 const QwenAsrHParams& hp, const causal_lm::KvCache& kv,
                                                 int32_t max_n_kv, int32_t n_batch, bool use_flash);

}  // namespace transcribe::qwen3_asr

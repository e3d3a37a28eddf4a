// The canary_qwen decoder graphs: the prompt prefill with the audio frames spliced in at
// the placeholder positions, the one-token step with an in-graph argmax, and the batched
// forms of both for several utterances at once. The output head is the token embedding.
#pragma once

#include <cstdint>

#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/spliced_prefill.h"
#include "speech/models/canary_qwen/hparams.h"
#include "speech/models/canary_qwen/weights.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::canary_qwen {

using CanaryQwenPrefillGraph = causal_lm::SplicedPrefillGraph;

using CanaryQwenStepGraph = causal_lm::StepGraph;

using CanaryQwenPrefillGraphBatched = causal_lm::BatchedPromptGraph;
using CanaryQwenStepGraphBatched = causal_lm::BatchedStepGraph;

CanaryQwenPrefillGraph build_prefill_graph(ggml_context* ctx, const CanaryQwenWeights& w,
                                           const CanaryQwenHParams& hp, const causal_lm::KvCache& kv,
                                           int32_t T_prompt, int32_t T_audio, int32_t prefix, int32_t suffix,
                                           bool use_flash, bool last_only);

CanaryQwenStepGraph build_step_graph(ggml_context* ctx, const CanaryQwenWeights& w,
                                     const CanaryQwenHParams& hp, const causal_lm::KvCache& kv,
                                     int32_t max_n_kv, bool use_flash);

CanaryQwenPrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                          const CanaryQwenHParams& hp,
                                                          const causal_lm::KvCache& kv_batched, int32_t T,
                                                          int32_t T_audio_max, int32_t n_batch,
                                                          bool use_flash);

CanaryQwenStepGraphBatched build_step_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                    const CanaryQwenHParams& hp,
                                                    const causal_lm::KvCache& kv_batched, int32_t max_n_kv,
                                                    int32_t n_batch, bool use_flash);

}  // namespace transcribe::canary_qwen

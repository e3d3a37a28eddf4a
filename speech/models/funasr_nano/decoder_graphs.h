// The funasr_nano decoder graphs: the prompt prefill with the audio rows spliced in at the
// placeholder positions, the one-token step with an in-graph argmax, and the batched forms
// of both for several utterances at once. The output head is the token embedding.
#pragma once

#include <cstdint>

#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/spliced_prefill.h"
#include "speech/models/funasr_nano/hparams.h"
#include "speech/models/funasr_nano/weights.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::funasr_nano {

struct PrefillOptions {
  bool flash = true;
  bool last_row_only = true;  // off while dumping, so that every row stays in the graph
};

using FunAsrNanoPrefillGraph = causal_lm::SplicedPrefillGraph;

using FunAsrNanoStepGraph = causal_lm::StepGraph;

using FunAsrNanoPrefillGraphBatched = causal_lm::BatchedPromptGraph;
using FunAsrNanoStepGraphBatched = causal_lm::BatchedStepGraph;

FunAsrNanoPrefillGraph build_prefill_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                           const FunAsrNanoHParams& hp, const causal_lm::KvCache& kv,
                                           int32_t T_prompt, int32_t T_audio, int32_t prefix_len,
                                           int32_t suffix_len, PrefillOptions options);

FunAsrNanoStepGraph build_step_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                     const FunAsrNanoHParams& hp, const causal_lm::KvCache& kv, int32_t n_kv,
                                     bool flash);

FunAsrNanoPrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                          const FunAsrNanoHParams& hp,
                                                          const causal_lm::KvCache& kv_batched, int32_t T,
                                                          int32_t n_audio, int32_t B, bool flash);

FunAsrNanoStepGraphBatched build_step_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                    const FunAsrNanoHParams& hp,
                                                    const causal_lm::KvCache& kv_batched, int32_t n_kv,
                                                    int32_t B, bool flash);

}  // namespace transcribe::funasr_nano

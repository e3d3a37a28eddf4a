// The graphs every audio-language decoder builds the same way around the causal-LM stack:
// named graph inputs, the token embeddings, the final RMS norm and head, and the one-token
// step. Builders only add nodes; the family allocates, uploads and computes.
#pragma once

#include <cstdint>
#include <span>

#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_stack.h"

namespace transcribe::causal_lm {

// A graph input of extents [ne0, ne1, ne2, ne3], trailing extents of 1 dropped to match the
// rank the graphs were written with, named when `name` is given.
ggml_tensor* graph_input(ggml_context* ctx, ggml_type type, const char* name, int64_t ne0, int64_t ne1 = 0,
                         int64_t ne2 = 0, int64_t ne3 = 0);

// What the decoder graphs read of a family's weights and hyperparameters.
struct DecoderModel {
  ggml_tensor* token_embd = nullptr;
  std::span<const DecoderLayer> layers;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;  // the head; the token table when tied
  BlockHparams block;
  float norm_eps = 1e-6f;
  bool scale_embeddings = false;  // token rows times embedding_scale
  float embedding_scale = 1.0f;
  float logits_scaling = 0.0f;  // > 0: the logits divided by it
};

// Token rows of `ids`, scaled when the model asks.
ggml_tensor* embed_tokens(ggml_context* ctx, const DecoderModel& m, ggml_tensor* ids);
// RMS norm times the output norm: the rows the head reads.
ggml_tensor* final_norm(ggml_context* ctx, const DecoderModel& m, ggml_tensor* x);
// The head over rows already through final_norm: [H, n] -> [V, n].
ggml_tensor* head(ggml_context* ctx, const DecoderModel& m, ggml_tensor* normed);

// Every member is null when the builder refused.
struct StepGraph {
  ggml_tensor* input_id = nullptr;  // "step.input_id" I32 [1]
  ggml_tensor* position = nullptr;  // "step.position" I32 [1]
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]
  ggml_tensor* mask = nullptr;      // "step.mask" F16 [max_n_kv, 1]
  ggml_tensor* logits = nullptr;    // "step.logits" [V, 1]
  ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [1]
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
};

// One token through the stack against the cache, its logits and their argmax. `what` names
// the builder in the error lines ("<family> step").
StepGraph build_step_graph(ggml_context* ctx, const DecoderModel& m, const KvCache& kv, int32_t max_n_kv,
                           bool use_flash, const char* what);

}  // namespace transcribe::causal_lm

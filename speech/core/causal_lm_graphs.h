// The graphs every audio-language decoder builds the same way around the causal-LM stack:
// named graph inputs, the token embeddings, the final RMS norm and head, and the one-token
// step. Builders only add nodes; the family allocates, uploads and computes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "speech/core/batched_decode.h"
#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_stack.h"

namespace transcribe::causal_lm {

// A graph input of extents [ne0, ne1, ne2, ne3], trailing extents of 1 dropped to match the
// rank the graphs were written with, named when `name` is given.
ggml_tensor* graph_input(ggml_context* ctx, ggml_type type, const char* name, int64_t ne0, int64_t ne1 = 0,
                         int64_t ne2 = 0, int64_t ne3 = 0);

// Uploads positions 0..T-1 and the causal F16 mask [T, T] of a prompt's first pass.
void upload_prefill_positions(ggml_tensor* positions, ggml_tensor* mask, int32_t T);
// The same for a chunk of `n` rows after `n_past` cached ones: positions and cache rows
// n_past..n_past+n-1, and the causal mask [n_past + n, n] over the cache so far.
void upload_chunk_positions(ggml_tensor* positions, ggml_tensor* rows, ggml_tensor* mask, int32_t n_past,
                            int32_t n);

// Logits [V] of the last row of the normed states [H, n] by `head` [H, V].
ggml_tensor* last_row_logits(ggml_context* ctx, ggml_tensor* normed, ggml_tensor* head);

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

// The block hyperparameters of a rotary decoder with the default attention and residual scales.
BlockHparams rotary_block(int32_t n_head, int32_t n_head_kv, int32_t head_dim, int32_t n_ctx_orig,
                          float norm_eps, float rope_theta);

// The same for a decoder whose hyperparameters name n_heads, n_kv_heads, head_dim,
// max_position_embeddings, rms_norm_eps and rope_theta.
template <class HParams>
BlockHparams rotary_block_of(const HParams& hp) {
  return rotary_block(hp.n_heads, hp.n_kv_heads, hp.head_dim, hp.max_position_embeddings, hp.rms_norm_eps,
                      hp.rope_theta);
}

// A family's decoder from its weights (token table, layers and output norm named as the core
// names them), the head being the token table until the family says otherwise.
template <class Weights>
DecoderModel decoder_model_of(const Weights& w, const BlockHparams& block) {
  DecoderModel m;
  m.token_embd = w.token_embd;
  m.layers = w.dec_layers;
  m.output_norm = w.output_norm;
  m.output = w.token_embd;
  m.block = block;
  m.norm_eps = block.norm_eps;
  return m;
}

// The decoder of a family whose weights and hyperparameters name what decoder_model_of and
// rotary_block_of read.
template <class Weights, class HParams>
DecoderModel rotary_decoder_of(const Weights& w, const HParams& hp) {
  return decoder_model_of(w, rotary_block_of(hp));
}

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

// Every prompt of a batch in one graph: row t of prompt b is its token embedding times
// text_mask plus its audio row (zero on text rows), so that the audio rows replace the
// placeholders. Every member is null when the builder refused.
struct BatchedPromptGraph {
  ggml_tensor* ids = nullptr;        // I32 [T, n]
  ggml_tensor* audio = nullptr;      // F32 [H, T * n]
  ggml_tensor* text_mask = nullptr;  // F32 [1, T * n]: 1 text, 0 audio
  ggml_tensor* positions = nullptr;  // I32 [T]
  ggml_tensor* mask = nullptr;       // F16 [T, T]
  ggml_tensor* kv_idx = nullptr;     // I64 [T, n]
  ggml_tensor* last_row = nullptr;   // I32 [1, n]
  ggml_tensor* logits = nullptr;     // [V, n], of each prompt's last row
  ggml_tensor* argmax = nullptr;     // I32 [n]
  ggml_cgraph* graph = nullptr;
  int32_t n_tokens = 0;
  int32_t n_audio_max = 0;
  int32_t n_batch = 0;
};

struct BatchedStepGraph {
  ggml_tensor* ids = nullptr;        // I32 [n]
  ggml_tensor* positions = nullptr;  // I32 [n]
  ggml_tensor* kv_idx = nullptr;     // I64 [1, n]
  ggml_tensor* mask = nullptr;       // F16 [max_n_kv, 1, 1, n]
  ggml_tensor* logits = nullptr;     // [V, n]
  ggml_tensor* argmax = nullptr;     // I32 [n]
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
  int32_t n_batch = 0;

  // The tensors the lock-step decoding loop feeds and reads.
  BatchedStepIO io() const;
};

// How a batched builder names and reports: `what` prefixes its error lines (none when
// null); `named` gives the inputs and outputs their "prefill." / "step." names.
struct BatchedBuild {
  const char* what = nullptr;
  bool named = false;
};

// The builders check no argument: the family does, with its own messages, before calling.
// A block that cannot be built leaves every member null and, when `failed` is given, its
// layer in *failed.
BatchedPromptGraph build_batched_prompt_graph(ggml_context* ctx, const DecoderModel& m, const KvCache& kv,
                                              int32_t n_tokens, int32_t n_audio_max, int32_t n_batch,
                                              bool use_flash, const BatchedBuild& how,
                                              int32_t* failed = nullptr);
BatchedStepGraph build_batched_step_graph(ggml_context* ctx, const DecoderModel& m, const KvCache& kv,
                                          int32_t max_n_kv, int32_t n_batch, bool use_flash,
                                          const BatchedBuild& how, int32_t* failed = nullptr);

// The same behind the argument check several families share: flash attention, a context,
// at least one row (and, for a prompt, one audio row) for each of `n_batch` ≥ 1 sequences in a
// batched cache of that many sequences holding the rows; otherwise every member is null
// after "<what>: invalid arg" (`what` such as "voxtral prefill(batched)").
BatchedPromptGraph checked_batched_prompt_graph(ggml_context* ctx, const DecoderModel& m, const KvCache& kv,
                                                int32_t n_tokens, int32_t n_audio_max, int32_t n_batch,
                                                bool use_flash, const char* what, const BatchedBuild& how);
BatchedStepGraph checked_batched_step_graph(ggml_context* ctx, const DecoderModel& m, const KvCache& kv,
                                            int32_t max_n_kv, int32_t n_batch, bool use_flash,
                                            const char* what, const BatchedBuild& how);

// One prompt of a batch as the host holds it: `length` token ids, and `n_audio` rows of
// audio embeddings that take the places from `audio_at` on. An inactive prompt stays empty.
struct BatchedPrompt {
  const int32_t* ids = nullptr;
  const float* audio = nullptr;
  int32_t length = 0;
  int32_t audio_at = 0;
  int32_t n_audio = 0;
  bool active = false;
};

// Uploads every input of a batched prompt graph: ids, audio, text mask, cache rows,
// positions, causal mask and the last row of each prompt.
void upload_batched_prompts(const BatchedPromptGraph& g, const std::vector<BatchedPrompt>& prompts,
                            int64_t hidden);

// Reads the prefill's first token of every prompt and starts the lock-step decoding from
// them: each active prompt at its own length with its first token, the others idle.
void start_batched_decode(const BatchedPromptGraph& g, const std::vector<BatchedPrompt>& prompts,
                          BatchedDecodeState& state, std::vector<std::vector<int32_t>>& tokens);
// The same from the prefill's `argmax` (I32, one token per prompt), for a family's own graph.
void start_batched_decode(ggml_tensor* argmax, const std::vector<BatchedPrompt>& prompts,
                          BatchedDecodeState& state, std::vector<std::vector<int32_t>>& tokens);

}  // namespace transcribe::causal_lm

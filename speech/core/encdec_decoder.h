// The transformer decoder shared by the attention encoder-decoder families whose decoder is
// pre-norm with a layer-normed embedding, learned absolute positions, self- and
// cross-attention with biases and a two-layer feed-forward: its weight record, its
// key/value cache and its graphs (cross K/V fill, prompt prefill, reusable one-token step,
// and the batched forms). Builders only add descriptors to the caller's no-alloc context;
// the session's scheduler allocates and computes. Shapes are in ggml order.
//
// Cache layout (element offsets, D the decoder width): single cache, self row of layer l,
// position p at (l * n_ctx + p) * D, cross row of frame t at (l * T_enc + t) * D; batched
// cache, utterance b: ((l * B + b) * n_ctx + p) * D and ((l * B + b) * T_enc + t) * D.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::encdec {

struct DecoderLayerWeights {
  ggml_tensor* norm_self_w = nullptr;
  ggml_tensor* norm_self_b = nullptr;
  ggml_tensor* self_q_w = nullptr;
  ggml_tensor* self_q_b = nullptr;
  ggml_tensor* self_k_w = nullptr;
  ggml_tensor* self_k_b = nullptr;
  ggml_tensor* self_v_w = nullptr;
  ggml_tensor* self_v_b = nullptr;
  ggml_tensor* self_o_w = nullptr;
  ggml_tensor* self_o_b = nullptr;
  ggml_tensor* norm_cross_w = nullptr;
  ggml_tensor* norm_cross_b = nullptr;
  ggml_tensor* cross_q_w = nullptr;
  ggml_tensor* cross_q_b = nullptr;
  ggml_tensor* cross_k_w = nullptr;
  ggml_tensor* cross_k_b = nullptr;
  ggml_tensor* cross_v_w = nullptr;
  ggml_tensor* cross_v_b = nullptr;
  ggml_tensor* cross_o_w = nullptr;
  ggml_tensor* cross_o_b = nullptr;
  ggml_tensor* norm_ff_w = nullptr;
  ggml_tensor* norm_ff_b = nullptr;
  ggml_tensor* ff_in_w = nullptr;  // [D, F]
  ggml_tensor* ff_in_b = nullptr;
  ggml_tensor* ff_out_w = nullptr;  // [F, D]
  ggml_tensor* ff_out_b = nullptr;
};

struct DecoderWeights {
  ggml_tensor* token_embd = nullptr;  // [D, V], any type
  ggml_tensor* pos_enc = nullptr;     // [D, max positions], F32
  ggml_tensor* embed_norm_w = nullptr;
  ggml_tensor* embed_norm_b = nullptr;
  std::vector<DecoderLayerWeights> layers;
  ggml_tensor* final_norm_w = nullptr;
  ggml_tensor* final_norm_b = nullptr;
  ggml_tensor* head_w = nullptr;  // [D, V]; the token embedding when tied
  ggml_tensor* head_b = nullptr;  // [V]
};

// What differs between the families that use this decoder.
struct DecoderSpec {
  const char* family = "";  // message prefix: "<family> decoder_kv: ..."
  int32_t d_model = 0;
  int32_t n_heads = 1;
  bool relu = false;             // feed-forward activation ReLU, else SiLU
  bool log_softmax = true;       // logits of the graph without argmax pass through log-softmax
  bool layer_taps = false;       // "dec.layer.%d.{self_attn,cross_attn,ffn}.out" on the first,
                                 // middle and last layers (below 64)
  bool block_outputs = false;    // every layer's output "dec.block.%d.out" marked as output
  bool mark_embed_taps = false;  // the three embedding taps marked as outputs
  // One-token graphs with the argmax: the compute threads treat subnormals as zero while the
  // graph computes (subnormal_mode.h; graphs of CPU-class backends only).
  bool flush_subnormals = false;
};

struct KvCache {
  ggml_tensor* self_k = nullptr;
  ggml_tensor* self_v = nullptr;
  ggml_tensor* cross_k = nullptr;
  ggml_tensor* cross_v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;
  int32_t n_past = 0;
  int32_t T_enc = 0;
  int32_t batch = 1;
  bool cross_ready = false;
};

// Makes the four zero-filled tensors of a cache for `batch` utterances in one buffer on
// `backend`. `who` prefixes the failure messages ("<who>: ggml_init failed", "<who>: buffer
// alloc failed"); null keeps them quiet. The caller frees an old cache first.
bool kv_cache_alloc(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d,
                    int32_t n_layers, int32_t batch, ggml_type type, const char* who);
void release_kv_cache(KvCache& cache);
size_t kv_cache_bytes(const KvCache& cache);
// Zero-fills the buffer and forgets what was written.
void kv_cache_clear(KvCache& cache);

struct DecoderGraph {
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n]
  ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [n]
  ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" (cross graphs)
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n_past + n, n], n >= 2 only
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_norm = nullptr;
  std::vector<ggml_tensor*> block_out;  // per layer
  // Per layer (null where the layer carries no tap).
  std::vector<ggml_tensor*> self_attn_out;
  std::vector<ggml_tensor*> cross_attn_out;
  std::vector<ggml_tensor*> ffn_out;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;  // [V, n]
  ggml_tensor* logits = nullptr;
  ggml_tensor* argmax = nullptr;  // I32 [1]
  ggml_cgraph* graph = nullptr;
};

struct StepGraph {
  ggml_tensor* token_id = nullptr;  // "step.token_id" I32 [1]
  ggml_tensor* pos_id = nullptr;    // "step.pos_id" I32 [1]
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]
  ggml_tensor* mask = nullptr;      // "step.mask" F16 [max_n_kv, 1]
  ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [1]
  int32_t max_n_kv = 0;
  ggml_cgraph* graph = nullptr;
};

struct BatchedStepGraph {
  ggml_tensor* token_ids = nullptr;   // I32 [B]
  ggml_tensor* pos_ids = nullptr;     // I32 [B]
  ggml_tensor* kv_idx = nullptr;      // I64 [1, B]
  ggml_tensor* self_mask = nullptr;   // F16 [n_kv, 1, 1, B]
  ggml_tensor* cross_mask = nullptr;  // F16 [T_enc, 1, 1, B]
  ggml_tensor* argmax = nullptr;      // I32 [B]
  int32_t n_kv = 0;
  int32_t batch = 0;
  ggml_cgraph* graph = nullptr;
};

// Cross keys and values of every layer from the encoder output "dec.encoder_out" [D, T_enc].
DecoderGraph build_cross_kv_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec,
                                  const KvCache& cache, int32_t T_enc);
// n tokens at positions n_past.. written into the cache. With argmax the output is
// "dec.argmax" of the last row; without it the logits.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec,
                                    const KvCache& cache, int32_t n_tokens, int32_t n_past, int32_t T_enc,
                                    bool with_argmax, bool use_flash);
// Cross-attention of the normed rows x [D, n] over layer `layer` of the cache.
ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* x, const KvCache& cache,
                             const DecoderLayerWeights& lw, const DecoderSpec& spec, int32_t layer,
                             bool use_flash, int32_t T_enc);
// One token over the first max_n_kv cache rows; its row, position and mask are inputs, so
// one graph serves every step.
StepGraph build_step_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec,
                           const KvCache& cache, int32_t max_n_kv, int32_t T_enc, bool use_flash);
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec,
                                          const KvCache& cache, int32_t T_enc, int32_t batch);
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec,
                                          const KvCache& cache, int32_t n_kv, int32_t T_enc, int32_t batch,
                                          bool use_flash);

// Host contents of "dec.causal_mask": row r (query), column c (key) -1e9 when c > n_past + r.
void fill_causal_mask(std::vector<float>& out, int32_t n_past, int32_t n_tokens);

}  // namespace transcribe::encdec

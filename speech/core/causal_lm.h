// Decoder-only transformer pieces shared by the audio-language families: the key/value
// cache and its sizing, the prefill mask and chunk length, and the graph of one decoder
// block in its five variants (prefill, step, chunked prefill, batched step, batched
// prefill). Builders only add nodes; the family computes.
#pragma once

#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::causal_lm {

struct KvCache {
  ggml_tensor* k = nullptr;  // [n_ctx * n_head_kv * head_dim * n_layers (* n_seq)]
  ggml_tensor* v = nullptr;
  ggml_context* ctx = nullptr;             // the two tensor descriptions only
  ggml_backend_buffer_t buffer = nullptr;  // both tensors, on the family's backend
  int32_t n_ctx = 0;
  int32_t n_used = 0;
  int32_t head = 0;
  int32_t n_seq = 1;
};

struct BlockWeights {
  ggml_tensor* attn_norm = nullptr;
  ggml_tensor* ffn_norm = nullptr;
  ggml_tensor* wq = nullptr;
  ggml_tensor* wk = nullptr;
  ggml_tensor* wv = nullptr;
  ggml_tensor* wo = nullptr;
  ggml_tensor* q_norm = nullptr;
  ggml_tensor* k_norm = nullptr;
  ggml_tensor* ffn_gate_up = nullptr;  // [n_embd, 2 * n_ff], gate rows first
  ggml_tensor* ffn_down = nullptr;
  ggml_tensor* ffn_norm_scale = nullptr;
};

struct BlockHparams {
  int32_t n_head = 1;
  int32_t n_head_kv = 1;
  int32_t head_dim = 64;
  int32_t n_ctx_orig = 0;
  float norm_eps = 1e-6f;
  float rope_theta = 10000.0f;
  float attn_scale = 0.0f;      // attention-score scale; 0 means 1 / sqrt(head_dim)
  float residual_scale = 1.0f;  // applied to the attention and feed-forward branches
};

bool kv_init(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv, int32_t head_dim,
             int32_t n_layers, int32_t kv_type);
bool kv_init_batched(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv, int32_t head_dim,
                     int32_t n_layers, int32_t n_seq, int32_t kv_type);
void kv_free(KvCache& kv);

int32_t kv_grow_size(int32_t needed, int32_t max);
// n_tokens rows of max_n_kv F16 values: 0 up to column n_past + i, -inf after.
void prefill_mask(ggml_fp16_t* mask, int32_t max_n_kv, int32_t n_tokens, int32_t n_past);
int32_t prefill_chunk_size();

ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockWeights& w,
                           const BlockHparams& hp, const KvCache& kv, int32_t layer, int32_t n_tokens,
                           ggml_tensor* mask, ggml_tensor* positions, bool use_flash, bool last_token_only,
                           int32_t seq, int32_t n_seq);
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockWeights& w,
                        const BlockHparams& hp, const KvCache& kv, int32_t layer, int32_t n_kv,
                        ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool use_flash);
ggml_tensor* block_prefill_chunk(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockWeights& w,
                                 const BlockHparams& hp, const KvCache& kv, int32_t layer, int32_t n_tokens,
                                 int32_t n_kv, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows,
                                 bool use_flash);
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockWeights& w,
                                const BlockHparams& hp, const KvCache& kv, int32_t layer, int32_t n_kv,
                                int32_t n_seq, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows,
                                bool use_flash);
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                   const BlockWeights& w, const BlockHparams& hp, const KvCache& kv,
                                   int32_t layer, int32_t n_tokens, int32_t n_seq, ggml_tensor* mask,
                                   ggml_tensor* positions, ggml_tensor* rows, bool use_flash);

}  // namespace transcribe::causal_lm

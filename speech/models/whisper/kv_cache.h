// The decoder's key/value cache: self-attention rows written step by step, and the
// cross-attention rows filled once per encoder output.
//
// Layout (flat 1-D tensors of d-element rows): self layer l owns n_ctx rows from row
// l * n_ctx (batched: utterance b from row (l * B + b) * n_ctx); cross layer l owns
// cross_capacity rows from row l * cross_capacity (batched: (l * B + b) * T). Within a layer
// of the single cache the rows lie head by head: head h's n_ctx (or cross_capacity) rows of
// d / H elements, then head h + 1's (the batched cache keeps d-element rows).
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::whisper {

struct WhisperKvCache {
  ggml_tensor* self_k = nullptr;
  ggml_tensor* self_v = nullptr;
  ggml_tensor* cross_k = nullptr;
  ggml_tensor* cross_v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;
  int32_t n_batch = 1;
  int32_t n_past = 0;
  int32_t n_past_copy = 0;  // kept equal to n_past by the runs
  int32_t T = 0;
  int32_t cross_capacity = 0;
  bool cross_ready = false;
};

enum KvType : int { kKvF32 = 0, kKvF16 = 1 };

// Self-attention rows of B decoding candidates of one window that share a single cache's cross
// rows (the temperature fallback's sampled attempts, decoded side by side): per layer one
// [hd, n_ctx, H, B] tensor, each candidate's rows head by head as in the single cache.
struct WhisperCandidateCache {
  std::vector<ggml_tensor*> self_k;
  std::vector<ggml_tensor*> self_v;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;
  int32_t n_candidates = 0;
  int type = kKvF32;
};

// Single cache: cross rows rounded up to a multiple of 256 so one cache serves windows of
// slightly different encoder lengths. The caller frees an old cache first.
bool kv_cache_init(WhisperKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t d,
                   int32_t n_layers, int kv_type);

// B utterances; B <= 1 makes the single cache. Cross rows are exactly T per utterance.
bool kv_cache_init_batched(WhisperKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t d,
                           int32_t n_layers, int32_t B, int kv_type);

void kv_cache_free(WhisperKvCache& cache);

// Kept while it fits: at least `n_ctx` rows, and `n_heads`, the layers and `B` candidates of this
// type; otherwise remade. False when it cannot be allocated.
bool candidate_cache_ensure(WhisperCandidateCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t d,
                            int32_t n_heads, int32_t n_layers, int32_t B, int kv_type);

void candidate_cache_free(WhisperCandidateCache& cache);

}  // namespace transcribe::whisper

// The canary_qwen decoder graphs: the prompt prefill with the audio frames spliced in at
// the placeholder positions, the one-token step with an in-graph argmax, and the batched
// forms of both for several utterances at once. The output head is the token embedding.
#pragma once

#include <cstdint>

#include "speech/core/causal_lm.h"
#include "speech/models/canary_qwen/hparams.h"
#include "speech/models/canary_qwen/weights.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::canary_qwen {

struct CanaryQwenPrefillGraph {
  ggml_tensor* input_ids = nullptr;  // I32 [T_prompt]
  ggml_tensor* audio_in = nullptr;   // F32 [H, T_audio]; absent when T_audio is 0
  ggml_tensor* positions = nullptr;  // I32 [T_prompt]
  ggml_tensor* attn_mask = nullptr;  // F16 [T_prompt, T_prompt]
  ggml_tensor* logits = nullptr;     // [V]
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* mid_out = nullptr;
  ggml_tensor* last_out = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T_prompt = 0;
  int32_t T_audio = 0;
  int32_t prefix = 0;
  int32_t suffix = 0;
};

struct CanaryQwenStepGraph {
  ggml_tensor* input_id = nullptr;  // I32 [1]
  ggml_tensor* position = nullptr;  // I32 [1]
  ggml_tensor* kv_idx = nullptr;    // I64 [1]
  ggml_tensor* mask = nullptr;      // F16 [max_n_kv, 1]
  ggml_tensor* argmax = nullptr;    // I32 [1]
  ggml_tensor* logits = nullptr;    // [V]
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
};

struct CanaryQwenPrefillGraphBatched {
  ggml_tensor* token_ids = nullptr;   // I32 [T, n]
  ggml_tensor* audio = nullptr;       // F32 [H, T * n]
  ggml_tensor* text_mask = nullptr;   // F32 [1, T * n]
  ggml_tensor* positions = nullptr;   // I32 [T]
  ggml_tensor* attn_mask = nullptr;   // F16 [T, T]
  ggml_tensor* cache_rows = nullptr;  // I64 [T, n]
  ggml_tensor* last_rows = nullptr;   // I32 [1, n]
  ggml_tensor* logits = nullptr;      // [V, n]
  ggml_tensor* argmax = nullptr;      // I32 [n]
  ggml_cgraph* graph = nullptr;
  int32_t T = 0;
  int32_t T_audio_max = 0;
  int32_t n_batch = 0;
};

struct CanaryQwenStepGraphBatched {
  ggml_tensor* token_ids = nullptr;   // I32 [n]
  ggml_tensor* positions = nullptr;   // I32 [n]
  ggml_tensor* cache_rows = nullptr;  // I64 [1, n]
  ggml_tensor* mask = nullptr;        // F16 [max_n_kv, 1, 1, n]
  ggml_tensor* logits = nullptr;      // [V, n]
  ggml_tensor* argmax = nullptr;      // I32 [n]
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
  int32_t n_batch = 0;
};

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

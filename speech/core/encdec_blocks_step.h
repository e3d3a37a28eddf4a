// The batched one-token step of the rotary decoder (speech/core/encdec_blocks.h): every
// utterance of the batch advances by one token, its keys and values scattered into its own
// block of the cache, then the final norm, the output head and the argmax per utterance.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/encdec_blocks.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::rotary_encdec {

struct RotaryBatchedStep {
  ggml_tensor* token_ids = nullptr;   // I32 [B]
  ggml_tensor* pos_ids = nullptr;     // I32 [B]
  ggml_tensor* kv_idx = nullptr;      // I64 [1, B]
  ggml_tensor* self_mask = nullptr;   // F16 [n_kv, 1, 1, B]
  ggml_tensor* cross_mask = nullptr;  // F16 [T_cross, 1, 1, B]
  ggml_tensor* argmax = nullptr;      // I32 [B]
  int32_t n_kv = 0;
  int32_t B = 0;
  ggml_cgraph* graph = nullptr;
};

// The decoder as the step reads it.
struct RotaryDecoder {
  ggml_tensor* token_embd = nullptr;  // [D, V]
  const std::vector<DecoderLayerWeights>* layers = nullptr;
  ggml_tensor* final_norm = nullptr;
  ggml_tensor* head = nullptr;  // [D, V]
  AttentionShape shape;         // flash attention
  Rotary rotary;
  int ffn_dim = 0;
  const char* family = "";  // "<family> step(batched): requires flash path"
  // One-token graphs with the argmax: the compute threads treat subnormals as zero while the
  // graph computes (subnormal_mode.h; graphs of CPU-class backends only).
  bool flush_subnormals = false;
};

// A graph of n_kv self positions and T_cross frames per utterance over a cache that holds
// exactly B utterances of T_cross frames; the graph is null when the arguments or the
// cache do not fit, or without flash attention.
RotaryBatchedStep build_rotary_batched_step(ggml_context* ctx, const RotaryDecoder& decoder,
                                            const KvCache& cache, int32_t n_kv, int32_t T_cross, int32_t B,
                                            bool use_flash);

}  // namespace transcribe::rotary_encdec

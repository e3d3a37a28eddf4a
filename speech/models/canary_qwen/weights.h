// The tensor table of a canary_qwen file: every tensor bound by name, checked for shape
// and storage type against the hyperparameters before any graph reads it.
#pragma once

#include <vector>

#include "speech/core/causal_lm_stack.h"
#include "speech/core/conformer.h"
#include "speech/core/conformer_weights.h"
#include "speech/include/transcribe.h"
#include "speech/models/canary_qwen/hparams.h"

struct ggml_context;
struct ggml_tensor;

namespace transcribe::canary_qwen {

using CanaryQwenDecoderLayer = causal_lm::DecoderLayer;

struct CanaryQwenWeights {
  PreEncodeWeights pre_encode;
  std::vector<BatchNormConformerLayer> enc_layers;
  ggml_tensor* proj_w = nullptr;  // [C, P]
  ggml_tensor* proj_b = nullptr;
  ggml_tensor* token_embd = nullptr;  // [H, V], also the output head
  std::vector<CanaryQwenDecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

ConformerDims conformer_dims(const CanaryQwenHParams& hp);

// Binds every tensor; 0 or 4 after the lookup's message.
transcribe_status load_tensors(ggml_context* ctx, const CanaryQwenHParams& hp, CanaryQwenWeights& w);

}  // namespace transcribe::canary_qwen

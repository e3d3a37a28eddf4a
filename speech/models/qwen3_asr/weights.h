// The tensor table of a qwen3_asr file: every tensor bound by name and checked for storage
// type and shape against the hyperparameters before any graph reads it.
#pragma once

#include <vector>

#include "speech/core/causal_lm_stack.h"
#include "speech/core/prenorm_block.h"
#include "speech/include/transcribe.h"
#include "speech/models/qwen3_asr/hparams.h"

namespace transcribe::qwen3_asr {

using QwenAsrEncoderBlock = PreNormBlockWeights;

using QwenAsrDecoderLayer = causal_lm::DecoderLayer;

struct QwenAsrWeights {
  ggml_tensor* conv0_w = nullptr;  // [3, 3, 1, D]
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;  // [3, 3, D, D]
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* conv_out_w = nullptr;  // [D * M3, C], no bias
  std::vector<QwenAsrEncoderBlock> enc_blocks;
  ggml_tensor* ln_post_w = nullptr;
  ggml_tensor* ln_post_b = nullptr;
  ggml_tensor* proj1_w = nullptr;  // [C, C]
  ggml_tensor* proj1_b = nullptr;
  ggml_tensor* proj2_w = nullptr;  // [C, O]
  ggml_tensor* proj2_b = nullptr;

  ggml_tensor* token_embd = nullptr;  // [H, V], also the output head
  std::vector<QwenAsrDecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

// Binds every tensor in table order; 0 or 4 after the lookup's message.
transcribe_status load_tensors(ggml_context* ctx, const QwenAsrHParams& hp, QwenAsrWeights& w);

}  // namespace transcribe::qwen3_asr

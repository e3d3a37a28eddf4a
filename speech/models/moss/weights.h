// The tensor table of a moss file: every tensor bound by name, checked for shape and
// storage type against the hyperparameters before any graph reads it.
#pragma once

#include <vector>

#include "speech/core/causal_lm_stack.h"
#include "speech/core/prenorm_block.h"
#include "speech/include/transcribe.h"
#include "speech/models/moss/hparams.h"

namespace transcribe::moss {

using MossEncoderLayer = PreNormBlockWeights;

using MossDecoderLayer = causal_lm::DecoderLayer;

struct MossWeights {
  ggml_tensor* conv0_w = nullptr;  // [3, M, D]
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;  // [3, D, D]
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* pos_emb = nullptr;  // [D, P]
  ggml_tensor* final_norm_w = nullptr;
  ggml_tensor* final_norm_b = nullptr;
  std::vector<MossEncoderLayer> enc_layers;
  ggml_tensor* fc1_w = nullptr;  // [A, H]
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;  // [H, H]
  ggml_tensor* fc2_b = nullptr;
  ggml_tensor* norm_out_w = nullptr;
  ggml_tensor* norm_out_b = nullptr;
  ggml_tensor* token_embd = nullptr;  // [H, V], also the output head
  std::vector<MossDecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

// Binds every tensor; 0 or 4 after the lookup's message.
transcribe_status load_tensors(ggml_context* ctx, const MossHParams& hp, MossWeights& w);

}  // namespace transcribe::moss

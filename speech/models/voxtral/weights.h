// The tensor table of a voxtral file: every tensor bound by name and checked for storage
// type and shape against the hyperparameters before any graph reads it.
#pragma once

#include <vector>

#include "speech/core/causal_lm_stack.h"
#include "speech/core/prenorm_block.h"
#include "speech/include/transcribe.h"
#include "speech/models/voxtral/hparams.h"

namespace transcribe::voxtral {

using VoxtralEncoderLayer = PreNormBlockWeights;

using VoxtralDecoderLayer = causal_lm::DecoderLayer;

struct VoxtralWeights {
  ggml_tensor* conv0_w = nullptr;  // [3, num_mel_bins, d_model]
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;  // [3, d_model, d_model], stride 2
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* pos_emb = nullptr;  // [d_model, max_source_positions]
  ggml_tensor* ln_post_w = nullptr;
  ggml_tensor* ln_post_b = nullptr;
  std::vector<VoxtralEncoderLayer> enc_layers;

  ggml_tensor* proj_linear_1 = nullptr;  // [input_dim, hidden_size]
  ggml_tensor* proj_linear_2 = nullptr;  // [hidden_size, hidden_size]

  ggml_tensor* token_embd = nullptr;  // [hidden_size, vocab_size]
  ggml_tensor* output = nullptr;      // the head
  ggml_tensor* output_norm = nullptr;
  std::vector<VoxtralDecoderLayer> dec_layers;
};

// Binds every tensor in table order; 0 or 4 after the lookup's message.
transcribe_status load_tensors(ggml_context* ctx, const VoxtralHParams& hp, VoxtralWeights& w);

}  // namespace transcribe::voxtral

// The tensor table of a funasr_nano file: the SAN-M encoder stacks, the adaptor and the
// causal decoder, every tensor bound by name and checked for type and shape against the
// hyperparameters before any graph reads it.
#pragma once

#include <vector>

#include "speech/core/causal_lm_stack.h"
#include "speech/core/prenorm_block.h"
#include "speech/core/sanm_stack.h"
#include "speech/include/transcribe.h"
#include "speech/models/funasr_nano/hparams.h"

namespace transcribe::funasr_nano {

using FunAsrNanoAdaptorBlock = PreNormBlockWeights;

using FunAsrNanoDecoderLayer = causal_lm::DecoderLayer;

struct FunAsrNanoWeights : SanmEncoderWeights {
  ggml_tensor* linear1_w = nullptr;  // [encoder_dim, pre_ffn_dim]
  ggml_tensor* linear1_b = nullptr;
  ggml_tensor* linear2_w = nullptr;  // [pre_ffn_dim, llm_dim]
  ggml_tensor* linear2_b = nullptr;
  std::vector<FunAsrNanoAdaptorBlock> adaptor_blocks;

  ggml_tensor* token_embd = nullptr;  // [H, V], also the output head
  std::vector<FunAsrNanoDecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

// Binds every tensor; 0 or 4 after the message.
transcribe_status load_tensors(ggml_context* ctx, const FunAsrNanoHParams& hp, FunAsrNanoWeights& w);

}  // namespace transcribe::funasr_nano

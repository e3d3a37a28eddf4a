// Handles of a granite NAR model's weight tensors, bound by name, type and shape at load.
#pragma once

#include <vector>

#include "ggml.h"
#include "speech/core/causal_lm_stack.h"
#include "speech/core/granite_conformer.h"
#include "speech/core/prenorm_block.h"
#include "speech/include/transcribe.h"

namespace transcribe::granite_nar {

struct GraniteNarHParams;

using GraniteNarEncoderLayer = granite_conformer::LayerWeights;

using GraniteNarProjectorLayer = PreNormBlockWeights;

// The causal-LM layer's tensors; the decoder here reads them without the packed gate_up.
using GraniteNarDecoderLayer = causal_lm::DecoderLayer;

struct GraniteNarWeights {
  ggml_tensor* input_w = nullptr;
  ggml_tensor* input_b = nullptr;
  ggml_tensor* ctc_w = nullptr;
  ggml_tensor* ctc_b = nullptr;
  ggml_tensor* bypass_w = nullptr;
  ggml_tensor* bypass_b = nullptr;
  ggml_tensor* bpe_w = nullptr;  // null when the file has no BPE head
  ggml_tensor* bpe_b = nullptr;
  std::vector<GraniteNarEncoderLayer> enc_layers;

  std::vector<ggml_tensor*> prj_layer_norm_w;  // one per captured encoder layer
  std::vector<ggml_tensor*> prj_layer_norm_b;
  ggml_tensor* prj_layer_proj_w = nullptr;
  ggml_tensor* prj_layer_proj_b = nullptr;
  ggml_tensor* prj_out_norm_w = nullptr;
  ggml_tensor* prj_out_norm_b = nullptr;
  ggml_tensor* prj_out_w = nullptr;
  ggml_tensor* prj_out_b = nullptr;
  ggml_tensor* prj_query = nullptr;             // [Q, Bs / Dr, 1]
  ggml_tensor* prj_window_positions = nullptr;  // [Q, Bs, 1]
  std::vector<GraniteNarProjectorLayer> prj_layers;

  ggml_tensor* token_embd = nullptr;  // [T, V], also the output head
  std::vector<GraniteNarDecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

// Binds every tensor in the files' order; 0, 1 (no context) or 4 after the lookup's message.
transcribe_status load_tensors(ggml_context* ctx, const GraniteNarHParams& hp, GraniteNarWeights& w);

}  // namespace transcribe::granite_nar

// Tensor handles of a granite model, bound by name, type and shape from the weights
// context: the encoder heads and conformer blocks, the query-transformer projector and
// the causal decoder.
#pragma once

#include <vector>

#include "speech/core/causal_lm_stack.h"
#include "speech/core/granite_conformer.h"
#include "speech/include/transcribe.h"
#include "speech/models/granite/hparams.h"

struct ggml_context;
struct ggml_tensor;

namespace transcribe::granite {

using GraniteEncoderLayer = granite_conformer::LayerWeights;

// One attention of a query-transformer layer with the layer norm after its residual; the
// cross attention's key and value matrices read the encoder width [E_p, Q].
struct GraniteQFormerAttention {
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* k_b = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* norm_w = nullptr;
  ggml_tensor* norm_b = nullptr;
};

struct GraniteQFormerLayer {
  GraniteQFormerAttention sa;  // over the queries
  GraniteQFormerAttention ca;  // from the queries to the window's encoder frames
  ggml_tensor* ffn_up_w = nullptr;
  ggml_tensor* ffn_up_b = nullptr;
  ggml_tensor* ffn_down_w = nullptr;
  ggml_tensor* ffn_down_b = nullptr;
  ggml_tensor* ffn_norm_w = nullptr;
  ggml_tensor* ffn_norm_b = nullptr;
};

using GraniteDecoderLayer = causal_lm::DecoderLayer;

struct GraniteWeights {
  ggml_tensor* input_linear_w = nullptr;
  ggml_tensor* input_linear_b = nullptr;
  ggml_tensor* ctc_proj_w = nullptr;
  ggml_tensor* ctc_proj_b = nullptr;
  ggml_tensor* ctc_bypass_w = nullptr;
  ggml_tensor* ctc_bypass_b = nullptr;
  std::vector<GraniteEncoderLayer> enc_layers;

  ggml_tensor* proj_query = nullptr;  // [Q, 3, 1]
  ggml_tensor* proj_linear_w = nullptr;
  ggml_tensor* proj_linear_b = nullptr;
  ggml_tensor* query_norm_w = nullptr;
  ggml_tensor* query_norm_b = nullptr;
  std::vector<GraniteQFormerLayer> proj_layers;

  ggml_tensor* token_embd = nullptr;  // [T, V]
  std::vector<GraniteDecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;  // null when tied to the token embedding
};

// 0, 1 without a context, or 4 after the lookup's message.
transcribe_status load_tensors(ggml_context* ctx, const GraniteHParams& hp, GraniteWeights& w);

// The output head: the output weight, or the token embedding when tied.
inline ggml_tensor* head_weight(const GraniteWeights& w) {
  return w.output != nullptr ? w.output : w.token_embd;
}

}  // namespace transcribe::granite

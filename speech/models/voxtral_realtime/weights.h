// The tensor table of a voxtral_realtime file: every tensor bound by name and checked for
// storage type and shape against the hyperparameters before any graph reads it.
#pragma once

#include <vector>

#include "speech/core/causal_lm_stack.h"
#include "speech/include/transcribe.h"
#include "speech/models/voxtral_realtime/hparams.h"

struct ggml_context;
struct ggml_tensor;

namespace transcribe::voxtral_realtime {

struct EncoderLayer {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;  // the key projection has no bias
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
  ggml_tensor* down_b = nullptr;
};

// The causal-LM layer with the time condition's two matrices.
struct DecoderLayer : causal_lm::DecoderLayer {
  ggml_tensor* ada_1 = nullptr;  // [H, ada_hidden]
  ggml_tensor* ada_2 = nullptr;  // [ada_hidden, H]
};

struct Weights {
  ggml_tensor* conv0_w = nullptr;  // [3, num_mel_bins, d_model]
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;  // [3, d_model, d_model], stride 2
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* enc_norm = nullptr;
  std::vector<EncoderLayer> enc_layers;

  ggml_tensor* proj_1 = nullptr;  // [input_dim, hidden_size]
  ggml_tensor* proj_2 = nullptr;  // [hidden_size, hidden_size]

  ggml_tensor* token_embd = nullptr;  // [hidden_size, vocab_size], also the head
  std::vector<DecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* time_inv_freq = nullptr;  // [time_embed_dim / 2]
};

// Binds every tensor in table order; 0 or 4 after the message.
transcribe_status load_tensors(ggml_context* ctx, const HParams& hp, Weights& w);

}  // namespace transcribe::voxtral_realtime

// The weights of a pre-norm transformer block with biased layer norms and a two-matrix
// feed-forward, as the audio encoders and adaptors of the audio-language families store it.
#pragma once

#include <cstdint>
#include <string>

#include "speech/core/gguf_load.h"

struct ggml_tensor;

namespace transcribe {

struct PreNormBlockWeights {
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* norm_attn_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* k_b = nullptr;  // null where the key projection has no bias
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

// Where a family keeps a block's tensors after the block's prefix, without ".weight" and
// ".bias".
struct PreNormBlockNames {
  const char* norm_attn = "norm_attn";
  const char* q = "attn.q";
  const char* k = "attn.k";
  const char* v = "attn.v";
  const char* out = "attn.out";
  const char* norm_ffn = "norm_ffn";
  const char* fc1 = "ffn.fc1";
  const char* fc2 = "ffn.fc2";
};

// Binds the block under `prefix` (such as "enc.blocks.3.") in the order the files store it:
// layer norms and biases of `d` values, the four projections [d, d], the feed-forward [d, f]
// then [f, d]; the key projection's bias only when `key_bias`.
void bind_prenorm_block(TensorLookup& t, const std::string& prefix, int64_t d, int64_t f, bool key_bias,
                        PreNormBlockWeights& w, const PreNormBlockNames& names = {});

}  // namespace transcribe

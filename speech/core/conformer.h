// Graph builders of the FastConformer-style encoders: convolutional subsampling, the
// conformer layer (half-step feed-forwards around relative-position attention and the
// convolution module), with optional streaming caches and debug taps.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace transcribe {

struct ConformerLayerWeights {
  // feed-forward 1
  ggml_tensor* ff1_norm_w = nullptr;
  ggml_tensor* ff1_norm_b = nullptr;
  ggml_tensor* ff1_w1 = nullptr;  // [C, F]
  ggml_tensor* ff1_b1 = nullptr;
  ggml_tensor* ff1_w2 = nullptr;  // [F, C]
  ggml_tensor* ff1_b2 = nullptr;
  // attention
  ggml_tensor* att_norm_w = nullptr;
  ggml_tensor* att_norm_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* k_b = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* pos_w = nullptr;       // position projection, no bias
  ggml_tensor* pos_bias_u = nullptr;  // [D, H]
  ggml_tensor* pos_bias_v = nullptr;  // [D, H]
  // convolution module
  ggml_tensor* conv_norm_w = nullptr;
  ggml_tensor* conv_norm_b = nullptr;
  ggml_tensor* pw1_w = nullptr;  // 2C outputs: [1, C, 2C] or [C, 2C]
  ggml_tensor* pw1_b = nullptr;
  ggml_tensor* dw_w = nullptr;  // [K, C]
  ggml_tensor* dw_b = nullptr;
  ggml_tensor* pw2_w = nullptr;  // C outputs: [1, C, C] or [C, C]
  ggml_tensor* pw2_b = nullptr;
  ggml_tensor* bn_scale = nullptr;  // fused batch norm [C]
  ggml_tensor* bn_shift = nullptr;
  ggml_tensor* conv_ln_w = nullptr;  // used instead of the batch norm when conv_layer_norm
  ggml_tensor* conv_ln_b = nullptr;
  // feed-forward 2
  ggml_tensor* ff2_norm_w = nullptr;
  ggml_tensor* ff2_norm_b = nullptr;
  ggml_tensor* ff2_w1 = nullptr;
  ggml_tensor* ff2_b1 = nullptr;
  ggml_tensor* ff2_w2 = nullptr;
  ggml_tensor* ff2_b2 = nullptr;
  // final norm
  ggml_tensor* final_norm_w = nullptr;
  ggml_tensor* final_norm_b = nullptr;
};

// kv_type value meaning "F16 unless the key weight is F32" (ggml's type count).
constexpr int kConformerKvTypeAuto = GGML_TYPE_COUNT;

// A convolution padded alike on both sides keeps no time cache between chunks; a negative
// side means the default, centred padding.
inline bool conv_padding_is_symmetric(int pad_left, int pad_right) {
  return pad_left < 0 || pad_right < 0 || pad_left == pad_right;
}

struct ConformerConfig {
  int d_model = 0;
  int n_heads = 1;
  int conv_kernel = 9;
  int kv_type = kConformerKvTypeAuto;
  bool use_flash = false;
  bool direct_pw = true;
  bool direct_dw = false;
  int att_left = -1;
  int att_right = -1;
  int att_style = 0;
  ggml_tensor* style_mask = nullptr;
  ggml_tensor* att_mask = nullptr;
  int conv_pad_left = -1;
  int conv_pad_right = -1;
  ggml_tensor* conv_mask = nullptr;
  bool conv_layer_norm = false;
  ggml_tensor* channel_cache_in = nullptr;
  ggml_tensor* channel_cache_out = nullptr;
  ggml_tensor* time_cache_in = nullptr;
  ggml_tensor* time_cache_out = nullptr;
  ggml_tensor* k_cache_in = nullptr;
  ggml_tensor* v_cache_in = nullptr;
  ggml_tensor* k_cache_out = nullptr;
  ggml_tensor* v_cache_out = nullptr;
  ggml_tensor* pos_proj = nullptr;  // [D, P, H, 1], replaces the position projection
  ggml_cgraph* cache_graph = nullptr;
};

struct PreEncodeWeights {
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* conv3_w = nullptr;
  ggml_tensor* conv3_b = nullptr;
  ggml_tensor* conv5_w = nullptr;
  ggml_tensor* conv5_b = nullptr;
  ggml_tensor* conv6_w = nullptr;
  ggml_tensor* conv6_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
};

struct PreEncodeOptions {
  bool direct_pw = false;  // not used by the pre-encode
  bool direct_dw_layers = false;
  bool direct_dw_pre_encode = false;
  bool causal = false;
};

struct PreEncodeMasks {
  ggml_tensor* s1 = nullptr;
  ggml_tensor* s2 = nullptr;
  ggml_tensor* s3 = nullptr;
};

struct BlockTap {
  void (*fn)(void* user_data, const char* name, ggml_tensor* t) = nullptr;
  void* user_data = nullptr;
};

ggml_tensor* conformer_pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel,
                                  const PreEncodeOptions& options, const char* prefix, const char* family,
                                  PreEncodeMasks* masks);
ggml_tensor* conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb,
                             const ConformerLayerWeights& w, const ConformerConfig& cfg, const BlockTap* tap);
ggml_tensor* conformer_conv_module(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w,
                                   const ConformerConfig& cfg);
ggml_tensor* conformer_ff_half_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w,
                                        ggml_tensor* norm_b, ggml_tensor* w1, ggml_tensor* b1,
                                        ggml_tensor* w2, ggml_tensor* b2);
// Host contents of a relative position table [d_model, rows]: row j stands for position
// center - j, sines and cosines interleaved (frequencies exp(-ln 10000 * 2i / d_model)).
void fill_rel_position_table(std::vector<float>& out, int32_t d_model, int32_t rows, int32_t center);

// [P, T_q, ...] -> [P, T_q, ...] with entry (j, i) = input (j + T_q - 1 - i, i).
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* scores);

namespace conformer {

ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* kv_src, ggml_tensor* pos_emb,
                          const ConformerLayerWeights& w, const ConformerConfig& cfg, ggml_tensor* q_src,
                          ggml_tensor* k, ggml_tensor* v);

}  // namespace conformer
}  // namespace transcribe

// Graph-building helpers shared by the encoders of several families: naming, layer norms,
// convolutions through im2col, per-channel affine, the direct-kernel switches, the SAN-M
// encoder layers and the block-local Shaw attention. Builders only add nodes.
#pragma once

#include <string>
#include <vector>

#include "ggml.h"
#include "speech/core/block_support.h"  // env_switch

namespace transcribe {

ggml_tensor* tensor_set_name(ggml_tensor* t, const char* name);
// Names `t` and flags it as a graph input, uploaded before each computation.
ggml_tensor* mark_input(ggml_tensor* t, const char* name);
// An input uploaded once and read by many computations of the same graph: flagged as an
// output too, so that the allocator never reuses its memory mid-graph.
ggml_tensor* mark_persistent_input(ggml_tensor* t, const char* name);
// Names `t` and flags it as a graph output, read back after the computation.
ggml_tensor* mark_output(ggml_tensor* t, const char* name);
// A new graph input of `type` and extents n0..n3, named.
ggml_tensor* named_input(ggml_context* ctx, ggml_type type, int64_t n0, int64_t n1, int64_t n2, int64_t n3,
                         const char* name);

// norm(x) * weight (+ bias) over the innermost extent, epsilon 1e-5 / 1e-12.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);
ggml_tensor* layer_norm_eps12(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);

// mul_mat(weight, x); "marked" requests F32 accumulation when the weight is F16.
ggml_tensor* mul_mat_marked(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x);
// Linear layer with an optional bias.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, bool marked);

// kernel [K, C_in, C_out], x [T, C_in, B] -> [T', C_out, B].
ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                           int dilation);
// Depthwise 2-D: kernel [KW, KH, 1, C], x [W, H, C, B] -> [W', H', C, B].
ggml_tensor* conv2d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride_w, int stride_h,
                           int pad_w, int pad_h, int dil_w, int dil_h);
// Depthwise 1-D: kernel [K, 1, C], x [T, C, B] -> [T', C, B].
ggml_tensor* conv1d_depthwise(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                              int dilation);
// x [T, C, ...] * scale[c] + shift[c].
ggml_tensor* channel_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift);

bool use_direct_conv_pw(const char* backend_name);

struct SanmLayerWeights {
  ggml_tensor* norm1_w = nullptr;
  ggml_tensor* norm1_b = nullptr;
  ggml_tensor* qkv_w = nullptr;  // [in, 3 * n_feat]
  ggml_tensor* qkv_b = nullptr;
  ggml_tensor* out_w = nullptr;  // [n_feat, n_feat]
  ggml_tensor* out_b = nullptr;
  ggml_tensor* fsmn_w = nullptr;  // [K, 1, n_feat]
  ggml_tensor* norm2_w = nullptr;
  ggml_tensor* norm2_b = nullptr;
  ggml_tensor* ffn_w1 = nullptr;
  ggml_tensor* ffn_b1 = nullptr;
  ggml_tensor* ffn_w2 = nullptr;
  ggml_tensor* ffn_b2 = nullptr;
};

struct SanmAttentionConfig {
  int n_heads = 4;
  int n_feat = 512;
  int fsmn_kernel = 11;
  ggml_tensor* att_mask = nullptr;   // additive, broadcast over [T_k, T_q, H, B]
  ggml_tensor* fsmn_mask = nullptr;  // multiplicative time mask, broadcast over [n_feat, T, B]
  bool use_flash = false;
};

ggml_tensor* sanm_fsmn_block(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, int k,
                             ggml_tensor* mask);
ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                            const SanmAttentionConfig& cfg);
ggml_tensor* sanm_ffn(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w);
ggml_tensor* sanm_encoder_layer(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                                const SanmAttentionConfig& cfg);
ggml_tensor* sanm_encoder_layer0(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                                 const SanmAttentionConfig& cfg);

// T rows of d values; position p = t + 1; sin half then cos half.
void sinusoidal_pos_table(std::vector<float>& out, int d, int T);

struct ShawAttentionWeights {
  ggml_tensor* norm_w = nullptr;
  ggml_tensor* norm_b = nullptr;
  ggml_tensor* query_w = nullptr;    // [C, H*D]
  ggml_tensor* kv_w = nullptr;       // [C, 2*H*D], keys first
  ggml_tensor* rel_table = nullptr;  // [D, rows]
  ggml_tensor* out_w = nullptr;      // [H*D, C]
  ggml_tensor* out_b = nullptr;
};

namespace granite_conformer {

// Block-local attention with Shaw relative positions; null when padding is needed but
// zero_pad is missing.
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* rel_index,
                             ggml_tensor* block_mask, const ShawAttentionWeights& w, int n_heads,
                             int head_dim, float eps, int block_size, int n_blocks, int t_enc);

}  // namespace granite_conformer
}  // namespace transcribe

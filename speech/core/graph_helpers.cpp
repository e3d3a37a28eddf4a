/*
 * Adds nodes to a ggml graph and returns the tensor that will hold the result; apart from the
 * position table and the backend switch, no values are computed here. Extents are read innermost
 * first, and ggml asserts on a shape mismatch while the graph is being built. A SAN-M layer runs
 * norm, attention and feed-forward; its attention adds a depthwise convolution over the values,
 * which goes through the 1-D and 2-D convolution helpers when the batch is one. The Shaw attention
 * uses only the norm and linear helpers and does its own blocking.
 */
#include "speech/core/graph_helpers.h"

#include <cmath>
#include <cstring>

#include "speech/core/block_support.h"

namespace transcribe {
namespace {

// The epsilon joins the variance under the root, so a constant row gives zeros instead of 0/0.
// Weight and bias are optional independently of each other, and a missing one adds no node.
ggml_tensor* norm_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias,
                         float eps) {
  ggml_tensor* y = ggml_norm(ctx, x, eps);
  if (weight != nullptr) y = ggml_mul(ctx, y, weight);
  if (bias != nullptr) y = ggml_add(ctx, y, bias);
  return y;
}

// A tensor that is already F32 comes back as itself, so the call then adds no node.
ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Attention core over [D, T, H, B] queries, keys and values: softmax(scale * (K^T Q + mask)) V,
// heads concatenated to [H * D, T_q, B].
ggml_tensor* plain_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                             ggml_tensor* mask, float scale) {
  ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, H, B]
  // The mask goes in before the softmax applies the scale, so finite mask values are scaled as
  // well; minus infinity still removes a key.
  if (mask != nullptr) scores = ggml_add(ctx, scores, mask);
  scores = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
  // ggml_mul_mat refuses a transposed first operand, so the permuted values are copied into plain
  // memory order first.
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T_k, D, H, B]
  ggml_tensor* out = ggml_mul_mat(ctx, vt, scores);                    // [D, T_q, H, B]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));            // [D, H, T_q, B]
  return ggml_reshape_3d(ctx, out, out->ne[0] * out->ne[1], out->ne[2], out->ne[3]);
}

}  // namespace

// A null tensor passes through, so an optional result can be named without a test; the mark
// functions below need a real tensor.
ggml_tensor* tensor_set_name(ggml_tensor* t, const char* name) {
  if (t != nullptr) ggml_set_name(t, name);
  return t;
}

ggml_tensor* mark_input(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor* mark_persistent_input(ggml_tensor* t, const char* name) {
  mark_input(t, name);
  ggml_set_output(t);
  return t;
}

ggml_tensor* mark_output(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_output(t);
  return t;
}

ggml_tensor* named_input(ggml_context* ctx, ggml_type type, int64_t n0, int64_t n1, int64_t n2, int64_t n3,
                         const char* name) {
  return mark_input(ggml_new_tensor_4d(ctx, type, n0, n1, n2, n3), name);
}

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  return norm_affine(ctx, x, weight, bias, 1e-5f);
}

ggml_tensor* layer_norm_eps12(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  return norm_affine(ctx, x, weight, bias, 1e-12f);
}

ggml_tensor* mul_mat_marked(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(ctx, weight, x);
  if (weight->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
  return y;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, bool marked) {
  ggml_tensor* y = marked ? mul_mat_marked(ctx, weight, x) : ggml_mul_mat(ctx, weight, x);
  return bias != nullptr ? ggml_add(ctx, y, bias) : y;
}

// Unfolds x into one column of K * C_in samples per output frame, then turns the convolution into
// one matrix product with the flattened kernel. T' is (T + 2 * padding - dilation * (K - 1) - 1) /
// stride + 1: T = 100, K = 3, stride 2, padding 1 and dilation 1 give 99 / 2 + 1 = 50.
ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                           int dilation) {
  ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, 0, padding, 0, dilation, 0, false, kernel->type);
  // cols: [K * C_in, T', B]
  ggml_tensor* k2 = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
  const int64_t t_out = cols->ne[1];
  const int64_t batch = cols->ne[2];
  ggml_tensor* y = nullptr;
  if (batch == 1) {
    // With the columns as first operand the product already comes out time-first, which saves the
    // permute and copy of the batched path.
    y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], t_out), k2);  // [T', C_out]
    if (kernel->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
    return ggml_reshape_3d(ctx, y, t_out, kernel->ne[2], 1);
  }
  // Batches are laid end to end as extra columns, so one product serves them all; the result is
  // channel-first and has to be turned round below.
  y = ggml_mul_mat(ctx, k2, ggml_reshape_2d(ctx, cols, cols->ne[0], t_out * batch));  // [C_out, T' * B]
  if (kernel->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
  y = ggml_reshape_3d(ctx, y, kernel->ne[2], t_out, batch);
  return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));  // [T', C_out, B]
}

// Channels are moved into the batch extent so that im2col unfolds each one separately and no
// sample of one channel meets the kernel of another.
ggml_tensor* conv2d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride_w, int stride_h,
                           int pad_w, int pad_h, int dil_w, int dil_h) {
  const int64_t channels = x->ne[2];
  const int64_t batch = x->ne[3];
  ggml_tensor* k4 = ggml_reshape_4d(ctx, kernel, kernel->ne[0], kernel->ne[1], 1, channels);
  ggml_tensor* x4 = ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, channels * batch);
  ggml_tensor* cols =
      ggml_im2col(ctx, k4, x4, stride_w, stride_h, pad_w, pad_h, dil_w, dil_h, true, kernel->type);
  // cols: [KW * KH, W', H', C * B]
  ggml_tensor* cols4 = ggml_reshape_4d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2], channels, batch);
  // One kernel row per channel, with channels in the third extent of both operands, makes the
  // product pair channel c with kernel c; the last extent of 1 is repeated over the batch.
  ggml_tensor* k_rows = ggml_reshape_4d(ctx, k4, k4->ne[0] * k4->ne[1], 1, channels, 1);
  ggml_tensor* y = ggml_mul_mat(ctx, k_rows, cols4);  // [1, W' * H', C, B]
  return ggml_reshape_4d(ctx, y, cols->ne[1], cols->ne[2], channels, batch);
}

// Treats the signal as an image of height 1, so the height stride and dilation are 1 and the
// height padding is 0. One batch goes through im2col, several through ggml's direct depthwise
// operation.
ggml_tensor* conv1d_depthwise(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                              int dilation) {
  const int64_t k = kernel->ne[0];
  const int64_t channels = x->ne[1];
  const int64_t batch = x->ne[2];
  if (batch == 1) {
    ggml_tensor* y =
        conv2d_im2col(ctx, ggml_reshape_4d(ctx, kernel, k, 1, 1, channels),
                      ggml_reshape_4d(ctx, x, x->ne[0], 1, channels, 1), stride, 1, padding, 0, dilation, 1);
    return ggml_reshape_3d(ctx, y, y->ne[0], channels, 1);
  }
  ggml_tensor* k4 = ggml_reshape_4d(ctx, as_f32(ctx, kernel), k, 1, 1, channels);
  ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, k4, ggml_reshape_4d(ctx, x, x->ne[0], 1, channels, batch),
                                          stride, 1, padding, 0, dilation, 1);
  return ggml_reshape_3d(ctx, y, y->ne[0], channels, batch);
}

// The reshape to [1, C, 1, 1] lines the per-channel values up with the second extent of x; left as
// plain vectors they would be matched against time.
ggml_tensor* channel_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
  const int64_t c = x->ne[1];
  ggml_tensor* y = ggml_mul(ctx, x, ggml_reshape_4d(ctx, scale, 1, c, 1, 1));
  return ggml_add(ctx, y, ggml_reshape_4d(ctx, shift, 1, c, 1, 1));
}

// The enabling flag is tested first and wins if both are set. With neither, a null name counts as
// a backend that may use the direct kernel, and only names containing "Vulkan", in that exact
// case, are turned down.
bool use_direct_conv_pw(const char* backend_name) {
  if (env_flag("TRANSCRIBE_CONV_DIRECT_PW")) return true;
  if (env_flag("TRANSCRIBE_CONV_NO_DIRECT_PW")) return false;
  return backend_name == nullptr || std::strstr(backend_name, "Vulkan") == nullptr;
}

// The mask silences frames before the convolution, so they cannot leak into their neighbours, but
// the final sum adds the unmasked v.
ggml_tensor* sanm_fsmn_block(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, int k,
                             ggml_tensor* mask) {
  ggml_tensor* m = mask != nullptr ? ggml_mul(ctx, v, mask) : v;
  const int64_t n_feat = v->ne[0];
  const int64_t batch = v->ne[2];
  ggml_tensor* t = ggml_cont(ctx, ggml_transpose(ctx, m));  // [T, n_feat, B] (per batch: transpose dims 0,1)
  // Keeps the length for an odd k: k = 11 pads 5 on each side, and T + 10 - 11 + 1 = T. The sum
  // with v needs equal lengths, so k must be odd.
  const int pad = (k - 1) / 2;
  ggml_tensor* y = nullptr;
  if (batch == 1) {
    y = conv1d_depthwise(ctx, ggml_reshape_3d(ctx, kernel, k, 1, n_feat), t, 1, pad, 1);
  } else {
    ggml_tensor* k4 = ggml_reshape_4d(ctx, as_f32(ctx, kernel), k, 1, 1, n_feat);
    y = ggml_conv_2d_dw_direct(ctx, k4, ggml_reshape_4d(ctx, t, t->ne[0], 1, n_feat, batch), 1, 1, pad, 0, 1,
                               1);
    y = ggml_reshape_3d(ctx, y, y->ne[0], n_feat, batch);
  }
  y = ggml_cont(ctx, ggml_transpose(ctx, y));  // [n_feat, T, B]
  return ggml_add(ctx, y, v);
}

// One projection yields queries, keys and values together. n_feat must be a multiple of n_heads,
// or the split into heads cannot be reshaped; 512 over 4 heads gives d = 128.
ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                            const SanmAttentionConfig& cfg) {
  const int64_t n_feat = cfg.n_feat;
  const int64_t n_heads = cfg.n_heads;
  const int64_t d = n_feat / n_heads;
  const int64_t t = x->ne[1];
  const int64_t batch = x->ne[2];
  ggml_tensor* qkv = linear(ctx, x, w.qkv_w, w.qkv_b, true);  // [3 n_feat, T, B]
  // Each part is a window on the wide rows: it keeps the stride of 3 * n_feat and starts i *
  // n_feat elements in, so values start at 1024 when n_feat is 512. The copy packs the rows for
  // the reshapes that follow.
  auto rows = [&](int64_t i) {
    return ggml_cont(ctx, ggml_view_3d(ctx, qkv, n_feat, t, batch, qkv->nb[1], qkv->nb[2],
                                       static_cast<size_t>(i * n_feat) * ggml_element_size(qkv)));
  };
  ggml_tensor* q = rows(0);
  ggml_tensor* k = rows(1);
  ggml_tensor* v = rows(2);
  // Taken while v is still [n_feat, T, B], since the split into heads below replaces it.
  ggml_tensor* memory = sanm_fsmn_block(ctx, v, w.fsmn_w, cfg.fsmn_kernel, cfg.fsmn_mask);
  auto heads = [&](ggml_tensor* m) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, m, d, n_heads, t, batch), 0, 2, 1, 3));
  };
  q = heads(q);
  k = heads(k);
  v = heads(v);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  ggml_tensor* att = nullptr;
  // Any attention mask forces the plain path, even when the fused one is requested.
  if (cfg.use_flash && cfg.att_mask == nullptr) {
    att = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [D, H, T, B]
    att = ggml_reshape_3d(ctx, att, n_feat, t, batch);
  } else {
    att = plain_attention(ctx, q, k, v, cfg.att_mask, scale);
  }
  ggml_tensor* out = linear(ctx, att, w.out_w, w.out_b, true);
  return ggml_add(ctx, out, memory);
}

ggml_tensor* sanm_ffn(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w) {
  ggml_tensor* h = ggml_relu(ctx, linear(ctx, x, w.ffn_w1, w.ffn_b1, true));
  return linear(ctx, h, w.ffn_w2, w.ffn_b2, true);
}

// Pre-norm layer with a residual around both halves, so x must already be n_feat wide.
ggml_tensor* sanm_encoder_layer(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                                const SanmAttentionConfig& cfg) {
  x = ggml_add(ctx, x, sanm_attention(ctx, layer_norm_eps12(ctx, x, w.norm1_w, w.norm1_b), w, cfg));
  return ggml_add(ctx, x, sanm_ffn(ctx, layer_norm_eps12(ctx, x, w.norm2_w, w.norm2_b), w));
}

// The attention result is not added to x, which lets the input width differ from n_feat, as the
// projection's [in, 3 * n_feat] weight allows. Only the feed-forward half has a residual.
ggml_tensor* sanm_encoder_layer0(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                                 const SanmAttentionConfig& cfg) {
  ggml_tensor* y = sanm_attention(ctx, layer_norm_eps12(ctx, x, w.norm1_w, w.norm1_b), w, cfg);
  return ggml_add(ctx, y, sanm_ffn(ctx, layer_norm_eps12(ctx, y, w.norm2_w, w.norm2_b), w));
}

void sinusoidal_pos_table(std::vector<float>& out, int d, int T) {
  out.assign(static_cast<size_t>(std::max(d, 0)) * std::max(T, 0), 0.0f);
  // Below d = 4 there would be at most one frequency, and half - 1 would divide by zero or go
  // negative; the table then stays all zeros.
  if (d < 4 || T < 1) return;
  const int half = d / 2;
  std::vector<double> inv(half);
  // Frequencies fall geometrically from 1 to 1/10000. For d = 4, half is 2 and they are 1 and
  // 0.0001, so the first row is sin 1, sin 0.0001, cos 1, cos 0.0001. An odd d leaves its last
  // column at zero.
  for (int i = 0; i < half; ++i) inv[i] = std::exp(-i * std::log(10000.0) / (half - 1));
  for (int t = 0; t < T; ++t) {
    const double p = t + 1;
    for (int i = 0; i < half; ++i) {
      out[static_cast<size_t>(t) * d + i] = static_cast<float>(std::sin(p * inv[i]));
      out[static_cast<size_t>(t) * d + half + i] = static_cast<float>(std::cos(p * inv[i]));
    }
  }
}

namespace granite_conformer {

// Cuts time into blocks of c frames that attend only within themselves, by folding the blocks into
// the batch extent. The result has t_enc frames again, without a residual added.
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* rel_index,
                             ggml_tensor* block_mask, const ShawAttentionWeights& w, int n_heads,
                             int head_dim, float eps, int block_size, int n_blocks, int t_enc) {
  const int64_t c = block_size;
  const int64_t hd = static_cast<int64_t>(n_heads) * head_dim;
  const int64_t batch = x->ne[2];
  const int64_t t_pad = static_cast<int64_t>(n_blocks) * c;
  const int64_t nb = n_blocks * batch;

  ggml_tensor* h = norm_affine(ctx, x, w.norm_w, w.norm_b, eps);
  // The blocks must fill exactly: 450 frames in 3 blocks of 200 need 600, so zero_pad must bring
  // the other 150.
  if (t_enc < t_pad) {
    if (zero_pad == nullptr) {
      log_printf(LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
      return nullptr;
    }
    h = ggml_concat(ctx, h, zero_pad, 1);
  }
  ggml_tensor* q = ggml_mul_mat(ctx, w.query_w, h);  // [H*D, T_pad, B]
  ggml_tensor* kv = ggml_mul_mat(ctx, w.kv_w, h);    // [2*H*D, T_pad, B]
  auto half = [&](int64_t i) {
    return ggml_cont(ctx, ggml_view_3d(ctx, kv, hd, t_pad, batch, kv->nb[1], kv->nb[2],
                                       static_cast<size_t>(i * hd) * ggml_element_size(kv)));
  };
  // Consecutive runs of c frames become separate entries of the last extent, n_blocks for each
  // batch.
  auto blocks = [&](ggml_tensor* m) {  // [D, c, H, n_b * B]
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, m, head_dim, n_heads, c, nb), 0, 2, 1, 3));
  };
  ggml_tensor* qb = blocks(q);
  ggml_tensor* kb = blocks(half(0));
  ggml_tensor* vb = blocks(half(1));

  // pos[i][j] = q_i . R[i][j]: the table rows of each query laid out [D, c (key), c (query)].
  ggml_tensor* r = ggml_get_rows(ctx, w.rel_table, rel_index);  // [D, c * c]
  r = ggml_reshape_4d(ctx, r, head_dim, c, c, 1);
  // Gives each query position its own matrix slot, so that query i meets only its c table rows;
  // entry i * c + j of rel_index therefore belongs to query i and key j. The table is shared by
  // all heads and blocks.
  ggml_tensor* q_rows = ggml_reshape_4d(ctx, qb, head_dim, 1, c, n_heads * nb);
  ggml_tensor* pos = ggml_mul_mat(ctx, r, q_rows);  // [c (key), 1, c (query), H * nb]
  pos = ggml_reshape_4d(ctx, pos, c, c, n_heads, nb);

  ggml_tensor* scores = ggml_add(ctx, ggml_mul_mat(ctx, kb, qb), pos);  // [c, c, H, nb]
  ggml_tensor* mask = block_mask != nullptr ? ggml_reshape_4d(ctx, block_mask, c, c, 1, nb) : nullptr;
  // Content and position scores are scaled together, while the mask is added unscaled and shared
  // by the heads.
  scores = ggml_soft_max_ext(ctx, scores, mask, 1.0f / std::sqrt(static_cast<float>(head_dim)), 0.0f);

  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vb, 1, 0, 2, 3));  // [c, D, H, nb]
  ggml_tensor* out = ggml_mul_mat(ctx, vt, scores);                     // [D, c, H, nb]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));             // [D, H, c, nb]
  out = ggml_reshape_3d(ctx, out, hd, t_pad, batch);
  // The padding sits at the end, so keeping the first t_enc rows removes it.
  if (t_enc < t_pad)
    out = ggml_cont(ctx, ggml_view_3d(ctx, out, hd, t_enc, batch, out->nb[1], out->nb[2], 0));
  return linear(ctx, out, w.out_w, w.out_b, false);
}

}  // namespace granite_conformer
}  // namespace transcribe

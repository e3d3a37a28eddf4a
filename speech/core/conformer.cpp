/*
 * Builds the ggml nodes of a Conformer speech encoder: a strided convolutional front end, then
 * blocks of half feed-forward, self-attention, convolution, half feed-forward and a final norm.
 * Apart from the position table, which is filled on the host, nothing is computed here; the
 * returned tensors are nodes for a graph to run later. Blocks pass tensors as [channels, time,
 * batch], fastest axis first, and turn them to time first where a convolution needs it. For
 * streaming, the cache inputs supply earlier frames, and the copies that refresh the cache outputs
 * are added to cfg.cache_graph, which must be run too. Size mismatches found while building give a
 * null result that callers must check.
 */
#include "speech/core/conformer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "speech/core/block_support.h"
#include "speech/core/graph_helpers.h"

namespace transcribe {
namespace {

// The tap is called while the graph is being built, so the tensor it receives has no computed data
// yet.
void tap_at(const BlockTap* tap, const char* name, ggml_tensor* t) {
  if (tap != nullptr && tap->fn != nullptr) tap->fn(tap->user_data, name, t);
}

ggml_tensor* stage(ggml_tensor* t, const char* prefix, const char* name) {
  if (prefix != nullptr && t != nullptr) {
    char full[64];
    std::snprintf(full, sizeof full, "%s.%s", prefix, name);
    ggml_set_name(t, full);
  }
  return t;
}

// n columns of -inf shaped like the other extents of t.
ggml_tensor* neg_inf_columns(ggml_context* ctx, ggml_tensor* t, int64_t n) {
  ggml_tensor* shape = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n, t->ne[1], t->ne[2], t->ne[3]);
  return ggml_fill(ctx, shape, -INFINITY);
}

// A range of the fastest axis leaves gaps between rows, so the view is made contiguous for the
// operations that follow.
ggml_tensor* columns(ggml_context* ctx, ggml_tensor* t, int64_t first, int64_t count) {
  return ggml_cont(ctx, ggml_view_4d(ctx, t, count, t->ne[1], t->ne[2], t->ne[3], t->nb[1], t->nb[2],
                                     t->nb[3], static_cast<size_t>(first) * t->nb[0]));
}

// The last L frames of [cache, fresh] copied into out inside the cache graph.
void update_cache(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* cache, ggml_tensor* fresh,
                  ggml_tensor* out) {
  // The frames kept are the newest l, whatever the size of the fresh chunk: a cache of 70 and 8
  // new frames join to 78, and the view starts at frame 8.
  const int64_t l = cache->ne[1];
  ggml_tensor* all = ggml_concat(ctx, cache, fresh, 1);
  ggml_tensor* last = ggml_view_3d(ctx, all, all->ne[0], l, all->ne[2], all->nb[1], all->nb[2],
                                   static_cast<size_t>(all->ne[1] - l) * all->nb[1]);
  // No output node depends on this copy, so it has to be added to the graph explicitly or it would
  // never run.
  ggml_build_forward_expand(graph, ggml_cpy(ctx, last, out));
}

// Splits [C, T, B] into [D, H, T, B] and swaps the middle axes to [D, T, H, B], so that a matrix
// product runs per head. d * h must equal C.
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* m, int64_t d, int64_t h) {
  return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, m, d, h, m->ne[1], m->ne[2]), 0, 2, 1, 3));
}

// A convolution of kernel width 1 is a matrix product over the channels, so its weight can be used
// as a plain [in, out] matrix.
ggml_tensor* pointwise_weight_2d(ggml_context* ctx, ggml_tensor* w, int64_t in, int64_t out) {
  return ggml_reshape_2d(ctx, w, in, out);
}

}  // namespace

// Shifts row i left by T_q - 1 - i, so that column j holds the score for the offset between query
// i and key j. With T_q = 2 and P = 3, rows a0 a1 a2 and b0 b1 b2 become a1 a2 0 and b0 b1 b2.
// Trailing columns can hold the padding zero or values of the next row, so the caller keeps just
// the first T_kv.
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* scores) {
  const int64_t p = scores->ne[0];
  const int64_t tq = scores->ne[1];
  ggml_tensor* padded = ggml_pad_ext(ctx, scores, 1, 0, 0, 0, 0, 0, 0, 0);  // [P + 1, T_q, ...]
  const size_t es = ggml_element_size(padded);
  // Reads the padded data as one run of (P + 1) * T_q values and skips the first T_q, leaving the
  // P * T_q that the final reshape needs.
  ggml_tensor* rows = ggml_view_4d(ctx, padded, tq, p, padded->ne[2], padded->ne[3], tq * es, padded->nb[2],
                                   padded->nb[3], tq * es);
  return ggml_reshape_4d(ctx, ggml_cont(ctx, rows), p, tq, scores->ne[2], scores->ne[3]);
}

ggml_tensor* conformer_ff_half_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w,
                                        ggml_tensor* norm_b, ggml_tensor* w1, ggml_tensor* b1,
                                        ggml_tensor* w2, ggml_tensor* b2) {
  ggml_tensor* h = layer_norm(ctx, x, norm_w, norm_b);
  h = ggml_silu(ctx, linear(ctx, h, w1, b1, false));
  h = linear(ctx, h, w2, b2, false);
  // Half weight, because the block has two of these, one before the attention and one after the
  // convolution. The residual is the input before normalisation.
  return ggml_add(ctx, x, ggml_scale(ctx, h, 0.5f));
}

namespace conformer {

// Relative-position attention: the scores are (q + u)·k plus the shifted (q + v)·p, over sqrt(D).
// With q_src and k null, one sequence attends to itself. A streaming caller passes the fresh
// frames as q_src, and either cached plus fresh frames as kv_src or already projected k and v. k
// and v must come together, as one alone is replaced by a projection of kv_src.
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* kv_src, ggml_tensor* pos_emb,
                          const ConformerLayerWeights& w, const ConformerConfig& cfg, ggml_tensor* q_src,
                          ggml_tensor* k, ggml_tensor* v) {
  const int64_t c = cfg.d_model;
  const int64_t h = cfg.n_heads;
  const int64_t d = c / h;
  ggml_tensor* q_in = q_src != nullptr ? q_src : kv_src;
  const int64_t tq = q_in->ne[1];
  const int64_t batch = q_in->ne[2];
  const int64_t tkv = k != nullptr ? k->ne[1] : kv_src->ne[1];
  const bool square = k == nullptr && q_src == nullptr;
  const int64_t p_rows = cfg.pos_proj != nullptr ? cfg.pos_proj->ne[1] : pos_emb->ne[1];
  // One position row is needed per offset, from T_kv - 1 down to -(T_q - 1): 8 queries over 78
  // keys need 85. Square calls skip the check because a local window may bring fewer rows, which
  // are widened below.
  if (!square && p_rows != tq + tkv - 1) {
    std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                 static_cast<long long>(p_rows), static_cast<long long>(tq + tkv - 1));
    return nullptr;
  }

  ggml_tensor* q = linear(ctx, q_in, w.q_w, w.q_b, false);
  if (k == nullptr || v == nullptr) {
    k = linear(ctx, kv_src, w.k_w, w.k_b, false);
    v = linear(ctx, kv_src, w.v_w, w.v_b, false);
  }
  // A given pos_proj is used as it is, already split into heads as [D, P, H], and pos_emb is then
  // not read.
  ggml_tensor* p = cfg.pos_proj;
  if (p == nullptr) {
    ggml_tensor* proj = ggml_mul_mat(ctx, w.pos_w, pos_emb);  // [C, P]
    p = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, proj, d, h, proj->ne[1], 1), 0, 2, 1, 3));
  }
  ggml_tensor* qh = heads(ctx, q, d, h);
  ggml_tensor* kh = heads(ctx, k, d, h);
  ggml_tensor* vh = heads(ctx, v, d, h);
  // The biases are one vector per head and broadcast over time and batch; u goes into the content
  // scores and v into the position scores.
  ggml_tensor* q_u = ggml_add(ctx, qh, ggml_reshape_4d(ctx, w.pos_bias_u, d, 1, h, 1));
  ggml_tensor* q_v = ggml_add(ctx, qh, ggml_reshape_4d(ctx, w.pos_bias_v, d, 1, h, 1));

  ggml_tensor* bd = ggml_mul_mat(ctx, p, q_v);  // [P, T_q, H, B]
  // A local window has left + right + 1 position columns, while the shift needs 2 * T_q - 1. For
  // T_q = 10, left 3 and right 2, the 6 columns get 6 of minus infinity in front and 7 behind,
  // making 19. Offsets outside the window thus get no weight after softmax.
  if (cfg.att_style != 1 && cfg.att_left >= 0 && cfg.att_right >= 0) {
    const int64_t before = tq - cfg.att_left - 1;
    if (before > 0) {
      bd = ggml_concat(ctx, neg_inf_columns(ctx, bd, before), bd, 0);
    } else if (before < 0) {
      // The window reaches further back than the sequence is long, so surplus columns are cut: T_q
      // = 10 with left 12 drops the first 3.
      bd = columns(ctx, bd, -before, bd->ne[0] + before);
    }
    const int64_t after = tq - cfg.att_right - 1;
    if (after > 0) {
      bd = ggml_concat(ctx, bd, neg_inf_columns(ctx, bd, after), 0);
    } else if (after < 0) {
      bd = columns(ctx, bd, 0, bd->ne[0] + after);
    }
  }
  bd = columns(ctx, rel_shift(ctx, bd), 0, tkv);  // [T_kv, T_q, H, B]
  if (cfg.att_style == 1 && cfg.style_mask != nullptr) bd = ggml_add(ctx, bd, cfg.style_mask);
  if (cfg.att_mask != nullptr) bd = ggml_add(ctx, bd, cfg.att_mask);

  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  ggml_tensor* att = nullptr;
  if (square && cfg.use_flash) {
    // Flash attention adds its mask after scaling q·k, so the position scores travel as the mask
    // and must be scaled beforehand. The other branch scales the sum, which comes to the same.
    ggml_tensor* mask = ggml_cast(ctx, ggml_scale(ctx, bd, scale), GGML_TYPE_F16);
    int kv_type = cfg.kv_type;
    if (kv_type == kConformerKvTypeAuto) {
      // Automatic choice: keys and values stay F32 when the key weight is F32 and become F16 for
      // any other weight type. The projections are F32 already, so that case needs no cast.
      kv_type = w.k_w != nullptr && w.k_w->type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    }
    if (kv_type != GGML_TYPE_F32) {
      kh = ggml_cast(ctx, kh, static_cast<ggml_type>(kv_type));
      vh = ggml_cast(ctx, vh, static_cast<ggml_type>(kv_type));
    }
    att = ggml_flash_attn_ext(ctx, q_u, kh, vh, mask, scale, 0.0f, 0.0f);  // [D, H, T_q, B]
    att = ggml_reshape_3d(ctx, att, c, tq, batch);
  } else {
    ggml_tensor* scores = ggml_add(ctx, ggml_mul_mat(ctx, kh, q_u), bd);
    scores = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    // ggml_mul_mat sums over the first axis of both operands, so the values are turned to have
    // T_kv first, like the scores.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));  // [T_kv, D, H, B]
    att = ggml_mul_mat(ctx, vt, scores);                                  // [D, T_q, H, B]
    // Brings the heads next to their width, [D, H, T_q, B], so that the reshape joins them back
    // into C channels. Flash attention returns this order itself.
    att = ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3));
    att = ggml_reshape_3d(ctx, att, c, tq, batch);
  }
  return linear(ctx, att, w.out_w, w.out_b, false);
}

}  // namespace conformer

// Expands to 2C channels, gates them back to C, filters each channel over time, normalises,
// applies SiLU and mixes the channels again. direct_pw and direct_dw choose between ways of
// computing the same convolutions; input and result are both [C, T, B].
ggml_tensor* conformer_conv_module(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w,
                                   const ConformerConfig& cfg) {
  const int64_t c = x->ne[0];
  const int64_t t = x->ne[1];
  const int64_t batch = x->ne[2];
  const int k = cfg.conv_kernel;

  // Pointwise 1 and the gated linear unit, ending as [T, C, B].
  ggml_tensor* g = nullptr;
  if (cfg.direct_pw) {
    ggml_tensor* hcur =
        linear(ctx, x, pointwise_weight_2d(ctx, w.pw1_w, c, 2 * c), w.pw1_b, true);  // [2C, T, B]
    ggml_tensor* a = ggml_view_3d(ctx, hcur, c, t, batch, hcur->nb[1], hcur->nb[2], 0);
    ggml_tensor* b = ggml_view_3d(ctx, hcur, c, t, batch, hcur->nb[1], hcur->nb[2], c * hcur->nb[0]);
    // The first C channels are scaled by the sigmoid of the second C. Channels lie on the fastest
    // axis here, hence an offset in elements; the other branch has them on the second axis and
    // offsets by rows.
    g = ggml_mul(ctx, a, ggml_sigmoid(ctx, b));
    g = ggml_cont(ctx, ggml_permute(ctx, g, 1, 0, 2, 3));
  } else {
    ggml_tensor* xt = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [T, C, B]
    ggml_tensor* hcur = conv1d_im2col(ctx, ggml_reshape_3d(ctx, w.pw1_w, 1, c, 2 * c), xt, 1, 0, 1);
    if (w.pw1_b != nullptr) hcur = ggml_add(ctx, hcur, ggml_reshape_2d(ctx, w.pw1_b, 1, 2 * c));
    ggml_tensor* a = ggml_view_3d(ctx, hcur, t, c, batch, hcur->nb[1], hcur->nb[2], 0);
    ggml_tensor* b = ggml_view_3d(ctx, hcur, t, c, batch, hcur->nb[1], hcur->nb[2], c * hcur->nb[1]);
    g = ggml_mul(ctx, a, ggml_sigmoid(ctx, b));
  }
  // Clears padded frames before the depthwise filter, which would otherwise blend them into
  // neighbouring valid ones.
  if (cfg.conv_mask != nullptr) g = ggml_mul(ctx, g, cfg.conv_mask);

  int pad_l = cfg.conv_pad_left;
  int pad_r = cfg.conv_pad_right;
  // One negative pad resets both to the centred default, 4 on each side for a kernel of 9, which
  // keeps the length for odd kernels.
  if (pad_l < 0 || pad_r < 0) pad_l = pad_r = (k - 1) / 2;
  int conv_pad = pad_l;
  // The convolution takes one pad for both ends, so uneven pads are applied to the data first and
  // conv_pad drops to 0. With a time cache, the left context is the end of the previous chunk
  // instead of zeros, so the cache must hold pad_l frames. Equal pads leave the cache unused.
  if (pad_l != pad_r) {
    if (cfg.time_cache_in != nullptr) {
      if (pad_l > 0) g = ggml_concat(ctx, cfg.time_cache_in, g, 0);
      if (cfg.time_cache_out != nullptr && cfg.cache_graph != nullptr) {
        // Taken after the old cache is joined and before right padding, so no padding zeros are
        // stored and short chunks still fill it: pad_l 8 and 3 new frames make 11, and the view
        // starts at 3.
        ggml_tensor* last = ggml_view_3d(ctx, g, pad_l, c, batch, g->nb[1], g->nb[2],
                                         static_cast<size_t>(g->ne[0] - pad_l) * g->nb[0]);
        ggml_build_forward_expand(cfg.cache_graph, ggml_cpy(ctx, last, cfg.time_cache_out));
      }
      if (pad_r > 0) g = ggml_pad_ext(ctx, g, 0, pad_r, 0, 0, 0, 0, 0, 0);
    } else {
      g = ggml_pad_ext(ctx, g, pad_l, pad_r, 0, 0, 0, 0, 0, 0);
    }
    conv_pad = 0;
  }

  ggml_tensor* y = nullptr;
  if (cfg.direct_dw) {
    ggml_tensor* kernel = w.dw_w->type == GGML_TYPE_F32 ? w.dw_w : ggml_cast(ctx, w.dw_w, GGML_TYPE_F32);
    // Time becomes the width of an image of height 1, which lets the 2D depthwise operation filter
    // a 1D signal.
    kernel = ggml_reshape_4d(ctx, kernel, k, 1, 1, c);
    y = ggml_conv_2d_dw_direct(ctx, kernel, ggml_reshape_4d(ctx, g, g->ne[0], 1, c, batch), 1, 1, conv_pad, 0,
                               1, 1);
    y = ggml_reshape_3d(ctx, y, y->ne[0], c, batch);
  } else {
    y = conv1d_depthwise(ctx, ggml_reshape_3d(ctx, w.dw_w, k, 1, c), g, 1, conv_pad, 1);
  }
  if (w.dw_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, w.dw_b, 1, c));  // y: [T, C, B]

  ggml_tensor* ct = nullptr;  // [C, T, B] form, when made
  // Layer norm works along the fastest axis and needs channels first; the other branch applies a
  // stored scale and shift per channel and can stay time first.
  if (cfg.conv_layer_norm) {
    ct = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
    ct = ggml_silu(ctx, layer_norm(ctx, ct, w.conv_ln_w, w.conv_ln_b));
  } else {
    y = ggml_silu(ctx, channel_affine(ctx, y, w.bn_scale, w.bn_shift));
  }

  if (cfg.direct_pw) {
    if (ct == nullptr) ct = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
    return linear(ctx, ct, pointwise_weight_2d(ctx, w.pw2_w, c, c), w.pw2_b, true);
  }
  if (ct != nullptr) y = ggml_cont(ctx, ggml_permute(ctx, ct, 1, 0, 2, 3));
  ggml_tensor* out = conv1d_im2col(ctx, ggml_reshape_3d(ctx, w.pw2_w, 1, c, c), y, 1, 0, 1);
  if (w.pw2_b != nullptr) out = ggml_add(ctx, out, ggml_reshape_2d(ctx, w.pw2_b, 1, c));
  return ggml_cont(ctx, ggml_permute(ctx, out, 1, 0, 2, 3));
}

ggml_tensor* conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb,
                             const ConformerLayerWeights& w, const ConformerConfig& cfg,
                             const BlockTap* tap) {
  x = conformer_ff_half_residual(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2);
  tap_at(tap, "after_ff1", x);

  ggml_tensor* a = layer_norm(ctx, x, w.att_norm_w, w.att_norm_b);
  // The key/value path also requires channel_cache_in to be set, although that tensor's contents
  // are not read there.
  const bool kv_caching =
      cfg.channel_cache_in != nullptr && cfg.k_cache_in != nullptr && cfg.v_cache_in != nullptr;
  ggml_tensor* att = nullptr;
  if (kv_caching) {
    // Caching projected keys and values means that just the fresh frames are projected. The
    // channel cache stores normalised inputs instead, and cached frames are projected again on
    // each call.
    ggml_tensor* k_new = linear(ctx, a, w.k_w, w.k_b, false);
    ggml_tensor* v_new = linear(ctx, a, w.v_w, w.v_b, false);
    if (cfg.k_cache_out != nullptr && cfg.v_cache_out != nullptr && cfg.cache_graph != nullptr) {
      update_cache(ctx, cfg.cache_graph, cfg.k_cache_in, k_new, cfg.k_cache_out);
      update_cache(ctx, cfg.cache_graph, cfg.v_cache_in, v_new, cfg.v_cache_out);
    }
    ggml_tensor* keys = ggml_concat(ctx, cfg.k_cache_in, k_new, 1);
    // Older frames come first on the time axis, the order the relative position rows assume.
    ggml_tensor* values = ggml_concat(ctx, cfg.v_cache_in, v_new, 1);
    att = conformer::rel_pos_mhsa(ctx, a, pos_emb, w, cfg, a, keys, values);
  } else if (cfg.channel_cache_in != nullptr) {
    if (cfg.channel_cache_out != nullptr && cfg.cache_graph != nullptr) {
      update_cache(ctx, cfg.cache_graph, cfg.channel_cache_in, a, cfg.channel_cache_out);
    }
    ggml_tensor* kv = ggml_concat(ctx, cfg.channel_cache_in, a, 1);
    att = conformer::rel_pos_mhsa(ctx, kv, pos_emb, w, cfg, a, nullptr, nullptr);
  } else {
    att = conformer::rel_pos_mhsa(ctx, a, pos_emb, w, cfg, nullptr, nullptr, nullptr);
  }
  if (att == nullptr) return nullptr;
  x = ggml_add(ctx, x, att);
  tap_at(tap, "after_attn", x);

  x = ggml_add(ctx, x, conformer_conv_module(ctx, layer_norm(ctx, x, w.conv_norm_w, w.conv_norm_b), w, cfg));
  tap_at(tap, "after_conv", x);

  x = conformer_ff_half_residual(ctx, x, w.ff2_norm_w, w.ff2_norm_b, w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2);
  tap_at(tap, "after_ff2", x);

  ggml_tensor* out = layer_norm(ctx, x, w.final_norm_w, w.final_norm_b);
  tap_at(tap, "out", out);
  return out;
}

ggml_tensor* conformer_pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel,
                                  const PreEncodeOptions& options, const char* prefix, const char* family,
                                  PreEncodeMasks* masks) {
  const int64_t batch = mel->ne[3];
  ggml_tensor* x =
      stage(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), prefix, "mel_t");  // [F, T, 1, B]
  // Causal mode turns off the symmetric pad and instead adds 2 in front and 1 behind on both axes.
  // With a kernel of 3, 80 mel bins shrink to 40, 20 and 10 in the normal mode but to 41, 21 and
  // 11 in the causal one, so out_w has to match the mode.
  const int p = options.causal ? 0 : 1;
  auto same_pad = [&](ggml_tensor* t) {
    return options.causal ? ggml_pad_ext(ctx, t, 2, 1, 2, 1, 0, 0, 0, 0) : t;
  };
  auto bias4 = [&](ggml_tensor* t, ggml_tensor* b) {
    return b != nullptr ? ggml_add(ctx, t, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1)) : t;
  };
  auto valid_mask = [&](ggml_tensor* t, const char* name, ggml_tensor** slot) {
    if (masks == nullptr) return t;
    // One value per time frame and utterance, broadcast over frequency and channels. It is a graph
    // input, so the caller must fill it before computing, using the lengths at this stage's
    // reduced frame count.
    ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, t->ne[1], 1, batch);
    ggml_set_name(m, name);
    ggml_set_input(m);
    *slot = m;
    return ggml_mul(ctx, t, m);
  };
  auto depthwise = [&](ggml_tensor* kernel, ggml_tensor* in) {
    if (options.direct_dw_pre_encode) {
      ggml_tensor* k32 = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
      return ggml_conv_2d_dw_direct(ctx, k32, in, 2, 2, p, p, 1, 1);
    }
    return conv2d_im2col(ctx, kernel, in, 2, 2, p, p, 1, 1);
  };
  ggml_tensor* dummy = nullptr;

  x = stage(bias4(ggml_conv_2d(ctx, w.conv0_w, same_pad(x), 2, 2, p, p, 1, 1), w.conv0_b), prefix, "conv0");
  x = stage(ggml_relu(ctx, x), prefix, "relu0");
  // Masking follows each downsampling stage, so that padded frames do not leak into valid ones
  // through the next convolution. The dummy slot is never written, since valid_mask returns early
  // without masks.
  x = valid_mask(x, "pre_encode.valid_mask.s1", masks != nullptr ? &masks->s1 : &dummy);

  x = stage(bias4(depthwise(w.conv2_w, same_pad(x)), w.conv2_b), prefix, "conv2");
  x = stage(bias4(ggml_conv_2d(ctx, w.conv3_w, x, 1, 1, 0, 0, 1, 1), w.conv3_b), prefix, "conv3");
  x = stage(ggml_relu(ctx, x), prefix, "relu3");
  x = valid_mask(x, "pre_encode.valid_mask.s2", masks != nullptr ? &masks->s2 : &dummy);

  x = stage(bias4(depthwise(w.conv5_w, same_pad(x)), w.conv5_b), prefix, "conv5");
  x = stage(bias4(ggml_conv_2d(ctx, w.conv6_w, x, 1, 1, 0, 0, 1, 1), w.conv6_b), prefix, "conv6");
  x = stage(ggml_relu(ctx, x), prefix, "relu6");
  x = valid_mask(x, "pre_encode.valid_mask.s3", masks != nullptr ? &masks->s3 : &dummy);

  const int64_t f = x->ne[0];
  const int64_t tp = x->ne[1];
  const int64_t ch = x->ne[2];
  // Checked here because ggml_mul_mat aborts on mismatched sizes. Ten remaining bins and 256
  // channels, for example, require an out_w input width of 2560.
  if (w.out_w != nullptr && w.out_w->ne[0] != f * ch) {
    log_printf(LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
               family != nullptr ? family : "conformer", static_cast<long long>(f * ch),
               static_cast<long long>(w.out_w->ne[0]));
    return nullptr;
  }
  // Channels move next to frequency so that each frame flattens to F' values per channel in turn.
  // The permuted view must be made contiguous before the reshape.
  x = stage(ggml_permute(ctx, x, 0, 2, 1, 3), prefix, "permuted");  // [F', C, T', B]
  x = stage(ggml_cont(ctx, x), prefix, "flat_pre");
  x = stage(ggml_reshape_3d(ctx, x, f * ch, tp, batch), prefix, "flat");
  // Without an output projection, the flattened [F' * C, T', B] features are the result.
  if (w.out_w == nullptr) return x;
  x = stage(ggml_mul_mat(ctx, w.out_w, x), prefix, "linear");
  if (w.out_b != nullptr) x = ggml_add(ctx, x, w.out_b);
  return stage(x, prefix, "out");
}

// Row j encodes the offset center - j, largest first, as rel_shift expects. For 3 frames, 5 rows
// and center 2 give the offsets 2, 1, 0, -1, -2.
void fill_rel_position_table(std::vector<float>& out, int32_t d_model, int32_t rows, int32_t center) {
  constexpr float kNegLog10000 = -9.2103405f;
  out.assign(static_cast<size_t>(std::max(d_model, 0)) * static_cast<size_t>(std::max(rows, 0)), 0.0f);
  const int32_t half = d_model / 2;
  std::vector<float> omega(static_cast<size_t>(std::max(half, 0)));
  // Frequencies are 10000^(-2i / d_model), computed once and reused for the rows. For an odd
  // d_model, half rounds down and the last column stays 0.
  for (int32_t i = 0; i < half; ++i)
    omega[i] = std::exp(kNegLog10000 * static_cast<float>(2 * i) / static_cast<float>(d_model));
  for (int32_t j = 0; j < rows; ++j) {
    const float p = static_cast<float>(center - j);
    float* row = out.data() + static_cast<size_t>(j) * d_model;
    for (int32_t i = 0; i < half; ++i) {
      row[2 * i] = std::sin(p * omega[i]);
      row[2 * i + 1] = std::cos(p * omega[i]);
    }
  }
}

}  // namespace transcribe

/*
 * Builds the graph that turns stacked encoder states into audio embeddings for the decoder. Frames
 * are normalised per tapped layer, projected to the projector width, zero-padded to whole windows
 * and cut into windows; in each window a few queries gather the frames by cross-attention, layer
 * after layer. Nothing is computed here: the caller allocates the graph, fills enc_in and, when
 * present, t_pad_zero, and then runs it. Any refusal returns outputs whose graph is null, which is
 * what the caller must test.
 */
#include <cmath>

#include "speech/core/graph_helpers.h"
#include "speech/core/graph_outputs.h"
#include "speech/core/log.h"
#include "speech/models/granite_nar/graphs.h"
#include "speech/models/granite_nar/hparams.h"
#include "speech/models/granite_nar/weights.h"

namespace transcribe::granite_nar {
namespace {

constexpr size_t kProjectorNodes = 4096;

// Layer normalisation over the first dimension with learned scale w; the shift b is optional and
// may be null.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  ggml_tensor* y = ggml_norm(ctx, x, eps);
  y = ggml_mul(ctx, y, w);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Each window's queries [Q, q, n_w] attend to that window's frames [Q, Bs, n_w]; no mask,
// and the queries do not see each other.
ggml_tensor* window_attention(ggml_context* ctx, ggml_tensor* f, ggml_tensor* kv,
                              const GraniteNarProjectorLayer& l, int64_t heads) {
  const int64_t width = f->ne[0], n_q = f->ne[1], n_k = kv->ne[1], n_w = f->ne[2];
  // The width must divide evenly by the heads, which build_projector_graph tests first. 1024 over
  // 16 heads gives d = 64.
  const int64_t d = width / heads;
  auto split = [&](ggml_tensor* m, int64_t n) {  // [d, n, heads, n_w]
    // The reshape leaves heads before n, and the permute swaps them so that the matrix products
    // below run per head and window. ggml_cont is needed because a permuted view is not
    // contiguous.
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, m, d, heads, n, n_w), 0, 2, 1, 3));
  };
  ggml_tensor* q = split(linear(ctx, f, l.q_w, l.q_b, true), n_q);
  ggml_tensor* k = split(linear(ctx, kv, l.k_w, l.k_b, true), n_k);
  ggml_tensor* v = split(linear(ctx, kv, l.v_w, l.v_b, true), n_k);
  ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [n_k, n_q, heads, n_w]
  // The softmax runs over the first dimension, the frames, so each query's weights sum to 1. The
  // scale for d = 64 is 1/8. With no mask, the padding frames of the last window take part too.
  scores = ggml_soft_max_ext(ctx, scores, nullptr, 1.0f / std::sqrt(static_cast<float>(d)), 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [n_k, d, heads, n_w]
  ggml_tensor* out = ggml_mul_mat(ctx, vt, scores);                    // [d, n_q, heads, n_w]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));            // [d, heads, n_q, n_w]
  // Joins the heads again: d * heads is the full width, and the permute above made each query's
  // heads adjacent.
  out = ggml_reshape_3d(ctx, out, width, n_q, n_w);
  return linear(ctx, out, l.out_w, l.out_b, true);
}

}  // namespace

GraniteNarProjectorOutputs build_projector_graph(ggml_context* ctx, const GraniteNarWeights& w,
                                                 const GraniteNarHParams& hp, int32_t n_frames) {
  GraniteNarProjectorOutputs g;
  const int32_t width = hp.prj_hidden, heads = hp.prj_n_heads;
  if (heads < 1 || width % heads != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", width,
               heads);
    return g;
  }
  if (ctx == nullptr || n_frames < 1 || hp.prj_block_size < 1 || hp.prj_downsample < 1) return g;
  const int64_t bs = hp.prj_block_size, dr = hp.prj_downsample, q = bs / dr;
  const int64_t ep = hp.prj_encoder_dim, n_l = hp.prj_num_encoder_layers;
  const float eps = hp.prj_layernorm_eps;
  // Rounds up to whole windows. 100 frames in blocks of 15 give 7 windows, 5 padding frames and,
  // at 3 queries each, 21 tokens.
  g.n_windows = static_cast<int32_t>((n_frames + bs - 1) / bs);
  g.n_pad = static_cast<int32_t>(bs * g.n_windows - n_frames);
  g.n_tokens = static_cast<int32_t>(g.n_windows * q);

  g.enc_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ep * n_l, n_frames);
  tensor_set_name(g.enc_in, "proj.enc_in");
  ggml_set_input(g.enc_in);
  ggml_tensor* stacked = nullptr;
  for (int64_t l = 0; l < n_l; ++l) {
    // Layer l starts l * ep floats into each frame; the parent's row stride skips the other
    // layers' values. Each slice is normalised with its own layer's weights before the slices are
    // joined again in the same order.
    ggml_tensor* part = ggml_cont(ctx, ggml_view_2d(ctx, g.enc_in, ep, n_frames, g.enc_in->nb[1],
                                                    static_cast<size_t>(l * ep) * sizeof(float)));
    part = norm(ctx, part, w.prj_layer_norm_w[static_cast<size_t>(l)],
                w.prj_layer_norm_b[static_cast<size_t>(l)], eps);
    stacked = stacked == nullptr ? part : ggml_concat(ctx, stacked, part, 0);
  }
  ggml_tensor* h =
      ggml_gelu(ctx, linear(ctx, stacked, w.prj_layer_proj_w, w.prj_layer_proj_b, true));  // [Q, N]
  // Padding is added after the projection, so the missing frames are zeros at the projector width.
  // When the frames fill the windows exactly, t_pad_zero stays null.
  if (g.n_pad > 0) {
    g.t_pad_zero = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, g.n_pad);
    tensor_set_name(g.t_pad_zero, "proj.t_pad_zero");
    ggml_set_input(g.t_pad_zero);
    h = ggml_concat(ctx, h, g.t_pad_zero, 1);
  }
  ggml_tensor* windows = ggml_reshape_3d(ctx, h, width, bs, g.n_windows);
  // Window positions go into the keys and values only; the query seed below averages the frames
  // without them.
  ggml_tensor* kv = ggml_add(ctx, windows, as_f32(ctx, w.prj_window_positions));

  // The query seed: each group of Dr frames of a window averaged.
  ggml_tensor* groups = ggml_reshape_4d(ctx, windows, width, dr, q, g.n_windows);
  // ggml_mean averages over the first dimension, so the frames of a group have to be moved there
  // first.
  groups = ggml_cont(ctx, ggml_permute(ctx, groups, 1, 0, 2, 3));  // [Dr, Q, q, n_w]
  ggml_tensor* seed = ggml_reshape_3d(ctx, ggml_mean(ctx, groups), width, q, g.n_windows);

  ggml_tensor* a = as_f32(ctx, w.prj_query);  // [Q, q, 1], shared by every window
  ggml_tensor* base = seed;
  ggml_tensor* y = nullptr;
  // The residual sum is formed at the top of the loop: base carries the attention result and a the
  // feed-forward output still to be added. With two layers the sum is formed three times, the last
  // just before the break. With no layers the result is seed plus query. base comes first in the
  // sum because ggml_add repeats its second operand, here the single query set, across the
  // windows.
  for (size_t j = 0;; ++j) {
    y = ggml_add(ctx, base, a);
    if (j == w.prj_layers.size()) break;
    const GraniteNarProjectorLayer& l = w.prj_layers[j];
    ggml_tensor* f = norm(ctx, y, l.norm_attn_w, l.norm_attn_b, eps);
    base = ggml_add(ctx, y, window_attention(ctx, f, kv, l, heads));
    ggml_tensor* m = norm(ctx, base, l.norm_ffn_w, l.norm_ffn_b, eps);
    a = linear(ctx, ggml_silu(ctx, linear(ctx, m, l.fc1_w, l.fc1_b, true)), l.fc2_w, l.fc2_b, true);
  }
  g.qformer_out = tensor_set_name(y, "proj.qformer.out");
  // Lays the windows end to end, so the tokens follow the order of the audio.
  ggml_tensor* flat = ggml_reshape_2d(ctx, ggml_cont(ctx, y), width, g.n_tokens);
  g.out =
      linear(ctx, norm(ctx, flat, w.prj_out_norm_w, w.prj_out_norm_b, eps), w.prj_out_w, w.prj_out_b, true);
  tensor_set_name(g.out, "proj.out");
  ggml_cgraph* graph =
      new_output_graph(ctx, kProjectorNodes, "granite_nar", "projector", {g.out}, {g.qformer_out});
  if (graph == nullptr) return g;
  g.graph = graph;
  return g;
}

}  // namespace transcribe::granite_nar

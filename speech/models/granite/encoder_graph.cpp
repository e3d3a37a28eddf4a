// The audio side: stacked log-mel rows through the conformer encoder (CTC feedback in the
// middle of the stack, chosen block outputs concatenated to the last), then each window of
// encoder frames through the query transformer into a fixed number of audio embeddings.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/graph_outputs.h"
#include "speech/core/log.h"
#include "speech/models/granite/graphs.h"

namespace transcribe::granite {
namespace {

// Two separate ggml graphs are described here, and the caller computes them in turn: the encoder's
// output has to be supplied to the projector's enc_in input. The encoder collects chosen block
// outputs along the feature axis while it walks the stack. The projector cuts the frames into
// windows and lets a small set of learned queries attend to each window, so its output length
// depends on the number of windows and not directly on the number of frames. Bad arguments are
// logged and return a struct whose graph was never assigned.
constexpr int kEncoderGraphNodes = 16384;
constexpr int kProjectorGraphNodes = 4096;

// Layer norm with learned scale and shift. ggml_norm works along the first dimension, so each row
// is normalized by itself.
ggml_tensor* norm_eps(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// The attention from x to `source` (x itself, or the encoder frames), its residual and norm.
ggml_tensor* qformer_attend(ggml_context* ctx, ggml_tensor* x, ggml_tensor* source,
                            const GraniteQFormerAttention& w, int n_heads, int head_dim, float eps) {
  // Queries come from x, while keys and values come from source. Passing x as source gives
  // self-attention; passing the frames gives cross-attention with output as long as x.
  ggml_tensor* q = linear(ctx, x, w.q_w, w.q_b, false);
  ggml_tensor* k = linear(ctx, source, w.k_w, w.k_b, false);
  ggml_tensor* v = linear(ctx, source, w.v_w, w.v_b, false);
  ggml_tensor* a = linear(ctx, qformer_attention(ctx, q, k, v, n_heads, head_dim), w.out_w, w.out_b, false);
  return norm_eps(ctx, ggml_add(ctx, x, a), w.norm_w, w.norm_b, eps);
}

// The queries first exchange information among themselves, then read the frames, then pass through
// the feed-forward. Norms come after each residual sum, so moving one before its branch would no
// longer match the weights' layout.
ggml_tensor* qformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* frames,
                           const GraniteQFormerLayer& l, int n_heads, int head_dim, float eps) {
  x = qformer_attend(ctx, x, x, l.sa, n_heads, head_dim, eps);
  x = qformer_attend(ctx, x, frames, l.ca, n_heads, head_dim, eps);
  ggml_tensor* y = ggml_gelu_erf(ctx, linear(ctx, x, l.ffn_up_w, l.ffn_up_b, false));
  y = linear(ctx, y, l.ffn_down_w, l.ffn_down_b, false);
  return norm_eps(ctx, ggml_add(ctx, x, y), l.ffn_norm_w, l.ffn_norm_b, eps);
}

}  // namespace

// Standard multi-head attention written out in matrix products. The third dimension is the window,
// which acts as a batch, so a query sees only the frames of its own window.
ggml_tensor* qformer_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int n_heads,
                               int head_dim) {
  const int64_t h = head_dim, n = n_heads;
  auto heads = [&](ggml_tensor* t) {  // [h*N, L, n_w] -> [h, L, N, n_w]
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, h, n, t->ne[1], t->ne[2]), 0, 2, 1, 3));
  };
  ggml_tensor* qh = heads(q);
  ggml_tensor* kh = heads(k);
  ggml_tensor* scores = ggml_mul_mat(ctx, kh, qh);  // [L_k, L_q, N, n_w]
  // The softmax runs over L_k, so each query's weights over the keys sum to 1. The scale is
  // 1/sqrt(h), for example 0.125 for heads 64 wide. No mask is given, so padded frames in the last
  // window take part as well.
  scores = ggml_soft_max_ext(ctx, scores, nullptr, 1.0f / std::sqrt(static_cast<float>(h)), 0.0f);
  // Values become [L_k, h, N, n_w], unlike queries and keys, because ggml_mul_mat contracts the
  // first dimensions and the scores have L_k there.
  ggml_tensor* vt =
      ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, v, h, n, v->ne[1], v->ne[2]), 1, 2, 0, 3));
  ggml_tensor* out = ggml_mul_mat(ctx, vt, scores);          // [h, L_q, N, n_w]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));  // [h, N, L_q, n_w]
  // The reshape joins the heads back into one width of h*N; it needs the contiguous copy made just
  // above.
  return ggml_reshape_3d(ctx, out, h * n, q->ne[1], q->ne[2]);
}

GraniteEncoderOutputs build_encoder_graph(ggml_context* ctx, const GraniteWeights& w,
                                          const GraniteHParams& hp, int32_t n_frames) {
  GraniteEncoderOutputs g;
  if (ctx == nullptr || n_frames < 1) {
    log_printf(LOG_ERROR, "granite encoder: invalid arg (T_enc=%d)", n_frames);
    return g;
  }
  const int32_t s = hp.enc_context_size;
  g.inputs = granite_conformer::make_encoder_inputs(ctx, hp.enc_input_dim, hp.enc_hidden, s, n_frames);
  g.mel_in = g.inputs.mel_in;
  g.attention_dists = g.inputs.attention_dists;
  g.last_block_mask = g.inputs.last_block_mask;
  g.zero_pad = g.inputs.zero_pad;
  g.n_blocks = g.inputs.n_blocks;
  g.last_len = g.inputs.last_len;

  ggml_tensor* x = debug_keep_named(linear(ctx, g.mel_in, w.input_linear_w, w.input_linear_b, false),
                                    "enc.input_linear.out");
  g.taps[0] = x;
  granite_conformer::BlockConfig cfg;
  cfg.n_heads = hp.enc_n_heads;
  cfg.head_dim = hp.enc_head_dim;
  cfg.conv_kernel = hp.enc_conv_kernel;
  cfg.block_size = s;
  // This points into the local g, so cfg is valid only while this function runs.
  cfg.inputs = &g.inputs;
  const int32_t n_layers = hp.enc_n_layers;
  const int32_t mid = n_layers / 2;
  ggml_tensor* out = nullptr;
  for (int32_t b = 0; b < n_layers; ++b) {
    x = granite_conformer::block(ctx, x, w.enc_layers[static_cast<size_t>(b)], cfg);
    if (x == nullptr) return GraniteEncoderOutputs{};
    const int32_t m = b + 1;
    // Layer numbers in the list count from 1, so entry 4 selects the output of block index 3, and
    // entry 0 matches nothing. Outputs are joined in stack order, whatever the order of the list.
    if (std::find(hp.cat_hidden_layers.begin(), hp.cat_hidden_layers.end(), m) != hp.cat_hidden_layers.end())
      out = out == nullptr ? x : ggml_concat(ctx, out, x, 0);
    // The feedback comes after the concatenation, so a chosen middle layer is stored without it.
    // With 16 layers it follows block index 7, and the tap of block 8 is the first block to see
    // it. A single layer gives mid = 0, and no feedback is added.
    if (m == mid)
      x = granite_conformer::ctc_feedback(ctx, x, w.ctc_proj_w, w.ctc_proj_b, w.ctc_bypass_w, w.ctc_bypass_b);
    if (b == 0 || b == mid || b == n_layers - 1) {
      char name[64];
      std::snprintf(name, sizeof name, "enc.block.%d.out", b);
      debug_keep_named(x, name);
      if (b == 0) g.taps[1] = x;
      if (b == mid) g.taps[2] = x;
      if (b == n_layers - 1) g.taps[3] = x;
    }
  }
  // The last block's output goes at the end of the feature axis. With one chosen layer and rows
  // 1024 wide, the result is 2048 wide.
  out = out == nullptr ? x : ggml_concat(ctx, out, x, 0);
  out = tensor_set_name(ggml_cont(ctx, out), "enc.out");
  g.out = out;
  g.taps[4] = out;
  ggml_cgraph* graph = new_output_graph(ctx, kEncoderGraphNodes, "granite", "encoder", {out},
                                        {g.taps[0], g.taps[1], g.taps[2], g.taps[3]});
  if (graph == nullptr) return g;
  g.graph = graph;
  return g;
}

GraniteProjectorOutputs build_projector_graph(ggml_context* ctx, const GraniteWeights& w,
                                              const GraniteHParams& hp, int32_t n_frames) {
  GraniteProjectorOutputs g;
  const int32_t Q = hp.proj_hidden, heads = hp.proj_n_heads;
  // The head width is Q / heads, so a remainder would make the reshape into heads fail. 1024 over
  // 16 heads gives 64.
  if (heads < 1 || Q % heads != 0) {
    log_printf(LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", Q, heads);
    return g;
  }
  const int32_t W = hp.window_size;
  const int32_t q = queries_per_window(hp);
  // The learned queries form three rows that are repeated to fill a window, so q must be a
  // multiple of 3. Testing W here also protects the divisions below.
  if (ctx == nullptr || n_frames < 1 || W < 1 || q < 1 || q % 3 != 0) {
    log_printf(LOG_ERROR, "granite projector: invalid arg (T_enc=%d, window=%d, queries=%d)", n_frames, W, q);
    return g;
  }
  const int64_t ep = hp.proj_encoder_hidden;
  // Rounds up so that a partial window still counts. For 100 frames, W = 15 and q = 3 this gives 7
  // windows, 5 frames of padding and 21 audio embeddings; 105 frames give the same 7 windows with
  // no padding.
  g.n_windows = (n_frames + W - 1) / W;
  g.pad = g.n_windows * W - n_frames;
  g.n_audio = g.n_windows * q;
  g.enc_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ep, n_frames);
  tensor_set_name(g.enc_in, "proj.enc_in");
  ggml_set_input(g.enc_in);
  ggml_tensor* frames = g.enc_in;
  // The padding is a graph input of its own, so the caller must fill enc_pad whenever pad is above
  // 0. When the frames divide evenly, the tensor is not created.
  if (g.pad > 0) {
    g.enc_pad = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ep, g.pad);
    tensor_set_name(g.enc_pad, "proj.enc_pad");
    ggml_set_input(g.enc_pad);
    frames = ggml_concat(ctx, frames, g.enc_pad, 1);
  }
  frames = ggml_reshape_3d(ctx, ggml_cont(ctx, frames), ep, W, g.n_windows);

  const float eps = hp.proj_layer_norm_eps;
  ggml_tensor* queries = ggml_reshape_2d(ctx, w.proj_query, Q, 3);
  // The stored queries may have another type, and the norm that follows needs F32.
  if (queries->type != GGML_TYPE_F32) queries = ggml_cast(ctx, queries, GGML_TYPE_F32);
  queries = norm_eps(ctx, queries, w.query_norm_w, w.query_norm_b, eps);
  // Every window starts from the same queries: q = 3 uses the three rows once, q = 6 twice.
  ggml_tensor* x = ggml_repeat_4d(ctx, queries, Q, q, g.n_windows, 1);
  for (const GraniteQFormerLayer& l : w.proj_layers)
    x = qformer_block(ctx, x, frames, l, heads, Q / heads, eps);
  g.qformer_out = debug_keep_named(x, "proj.qformer.out");
  // Windows are laid end to end, so query j of window i becomes row i*q + j: with q = 3, query 1
  // of window 2 is row 7. Time order is kept between windows.
  ggml_tensor* out = ggml_reshape_2d(ctx, x, Q, g.n_audio);
  out = tensor_set_name(linear(ctx, out, w.proj_linear_w, w.proj_linear_b, false), "proj.out");
  g.out = out;
  g.tap = out;
  ggml_cgraph* graph =
      new_output_graph(ctx, kProjectorGraphNodes, "granite", "projector", {out}, {g.qformer_out});
  if (graph == nullptr) return g;
  g.graph = graph;
  return g;
}

}  // namespace transcribe::granite

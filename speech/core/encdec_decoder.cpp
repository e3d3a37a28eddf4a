/*
 * Builds the graphs of a pre-norm transformer decoder that adds positions from a table, and
 * manages its flat key/value cache. A cross graph first projects the encoder frames into the
 * cache; the decoder and one-token step graphs then read those rows while adding their own
 * self-attention rows. These forms share decoder_block and differ in the callbacks of BlockForm,
 * which say where keys and values are written and read. The builders only add nodes: they neither
 * advance n_past nor set cross_ready, and a null `graph` marks a refusal.
 */
#include "speech/core/encdec_decoder.h"

#include <cmath>
#include <cstdio>
#include <functional>

#include "speech/core/graph_helpers.h"
#include "speech/core/head_attention.h"
#include "speech/core/kv_tensors.h"
#include "speech/core/log.h"
#include "speech/core/subnormal_mode.h"

namespace transcribe::encdec {
namespace {

// A null `family` keeps a failure silent, which is how the batched builders call it; the null
// result is still theirs to check.
ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* family, const char* what) {
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, nodes, false);
  if (gf == nullptr && family != nullptr)
    log_printf(TRANSCRIBE_LOG_ERROR, "%s %s: ggml_new_graph_custom failed", family, what);
  return gf;
}

// `rows` rows of D values from element row `first` of a flat cache tensor (or a view of
// one), split into heads: [hd, rows, H].
ggml_tensor* rows_as_heads(ggml_context* ctx, ggml_tensor* t, int32_t d, int32_t n_heads, int64_t first,
                           int64_t rows) {
  // d must be a multiple of n_heads, or the heads would not cover a row. With d = 512 and 8 heads,
  // hd is 64.
  const int32_t hd = d / n_heads;
  const size_t es = ggml_element_size(t);
  // `first` counts whole rows, so row 200 of an F16 cache with d = 512 starts at byte 200 * 512 *
  // 2 = 204800. The view is [hd, H, rows]; the permute swaps the last two axes by strides alone,
  // so nothing is copied and the result is not contiguous.
  ggml_tensor* view =
      ggml_view_3d(ctx, t, hd, n_heads, rows, hd * es, d * es, static_cast<size_t>(first) * d * es);
  return ggml_permute(ctx, view, 0, 2, 1, 3);
}

struct AttentionKv {
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
};

// Where one graph form takes its keys, values and query heads from.
struct BlockForm {
  // Takes the new keys and values of layer `layer`, stores them in the cache and returns the heads
  // to attend to. The callback must also make sure that the write runs before the read, since
  // decoder_block adds nothing for that.
  std::function<AttentionKv(int32_t layer, ggml_tensor* k, ggml_tensor* v)> self_kv;
  std::function<AttentionKv(int32_t layer)> cross_kv;
  std::function<ggml_tensor*(ggml_tensor* q)> query_heads;
  ggml_tensor* self_mask = nullptr;
  ggml_tensor* cross_mask = nullptr;
  bool use_flash = false;
};

struct BlockTaps {
  ggml_tensor* self_out = nullptr;
  ggml_tensor* cross_out = nullptr;
  ggml_tensor* ffn_out = nullptr;
};

// Two projections with one activation between them, ReLU or SiLU by the decoder's description;
// there is no gate, so fc-in and fc-out share one inner width.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const DecoderLayerWeights& lw, bool relu) {
  ggml_tensor* u = linear(ctx, x, lw.ff_in_w, lw.ff_in_b, false);
  u = relu ? ggml_relu(ctx, u) : ggml_silu(ctx, u);
  return linear(ctx, u, lw.ff_out_w, lw.ff_out_b, false);
}

// Each of the three sublayers reads a normalized copy of x and adds its result to x itself, so the
// residual path is never normalized inside a block. The taps hold each sublayer's output before
// that sum.
ggml_tensor* decoder_block(ggml_context* ctx, const DecoderLayerWeights& lw, int32_t l, ggml_tensor* x,
                           const DecoderSpec& spec, const BlockForm& form, BlockTaps& taps) {
  const int32_t d = spec.d_model;
  const int32_t H = spec.n_heads;
  ggml_tensor* h = layer_norm(ctx, x, lw.norm_self_w, lw.norm_self_b);
  ggml_tensor* q = linear(ctx, h, lw.self_q_w, lw.self_q_b, false);
  ggml_tensor* k = linear(ctx, h, lw.self_k_w, lw.self_k_b, false);
  ggml_tensor* v = linear(ctx, h, lw.self_v_w, lw.self_v_b, false);
  // Called before the attention is built, because the callback returns the tensors to read and may
  // expand its cache writes into the graph at this point.
  const AttentionKv self = form.self_kv(l, k, v);
  ggml_tensor* a =
      head_attention(ctx, form.query_heads(q), self.k, self.v, form.self_mask, d, H, form.use_flash);
  taps.self_out = linear(ctx, a, lw.self_o_w, lw.self_o_b, false);
  x = ggml_add(ctx, x, taps.self_out);

  h = layer_norm(ctx, x, lw.norm_cross_w, lw.norm_cross_b);
  q = linear(ctx, h, lw.cross_q_w, lw.cross_q_b, false);
  // No projection of encoder frames happens here: the keys and values come from the cache, which
  // the cross graph must have filled before this graph is computed.
  const AttentionKv cross = form.cross_kv(l);
  a = head_attention(ctx, form.query_heads(q), cross.k, cross.v, form.cross_mask, d, H, form.use_flash);
  taps.cross_out = linear(ctx, a, lw.cross_o_w, lw.cross_o_b, false);
  x = ggml_add(ctx, x, taps.cross_out);

  h = layer_norm(ctx, x, lw.norm_ff_w, lw.norm_ff_b);
  taps.ffn_out = feed_forward(ctx, h, lw, spec.relu);
  return ggml_add(ctx, x, taps.ffn_out);
}

// Picks the first, middle and last layer: 0, 6 and 11 of 12, or just 0 and 1 of 2. Layers from 64
// on are left out, so a stack of 100 taps 0 and 50 but not 99.
bool layer_tapped(int32_t l, int32_t n_layers) {
  return l < 64 && (l == 0 || l == n_layers / 2 || l == n_layers - 1);
}

// Runs every layer, recording the taps the decoder description asks for.
ggml_tensor* run_layers(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec,
                        const BlockForm& form, ggml_tensor* x, DecoderGraph* g) {
  const int32_t n_layers = static_cast<int32_t>(w.layers.size());
  if (g != nullptr) {
    // Sized to the layer count up front and filled by index, so a layer without taps keeps a null
    // entry and the indexes still match the layers.
    g->self_attn_out.assign(w.layers.size(), nullptr);
    g->cross_attn_out.assign(w.layers.size(), nullptr);
    g->ffn_out.assign(w.layers.size(), nullptr);
  }
  char name[96];
  for (int32_t l = 0; l < n_layers; ++l) {
    BlockTaps taps;
    x = decoder_block(ctx, w.layers[static_cast<size_t>(l)], l, x, spec, form, taps);
    if (g == nullptr) continue;
    std::snprintf(name, sizeof name, "dec.block.%d.out", l);
    ggml_set_name(x, name);
    // Naming costs nothing, but an output's memory is not reused for later results, so blocks are
    // marked only when the description asks for it.
    if (spec.block_outputs) ggml_set_output(x);
    g->block_out.push_back(x);
    if (spec.layer_taps && layer_tapped(l, n_layers)) {
      std::snprintf(name, sizeof name, "dec.layer.%d.self_attn.out", l);
      g->self_attn_out[static_cast<size_t>(l)] = mark_output(taps.self_out, name);
      std::snprintf(name, sizeof name, "dec.layer.%d.cross_attn.out", l);
      g->cross_attn_out[static_cast<size_t>(l)] = mark_output(taps.cross_out, name);
      std::snprintf(name, sizeof name, "dec.layer.%d.ffn.out", l);
      g->ffn_out[static_cast<size_t>(l)] = mark_output(taps.ffn_out, name);
    }
  }
  return x;
}

// Token and position rows are summed and then normalized. The positions index pos_enc, so each
// must be below its row count; unlike a rotary scheme, the position enters only here and not in
// the attention. The tensors are recorded when `g` is given and become outputs only with `mark`.
ggml_tensor* embed(ggml_context* ctx, const DecoderWeights& w, ggml_tensor* ids, ggml_tensor* positions,
                   DecoderGraph* g, bool mark) {
  ggml_tensor* tok = ggml_get_rows(ctx, w.token_embd, ids);
  ggml_tensor* pos = ggml_get_rows(ctx, w.pos_enc, positions);
  ggml_tensor* x = layer_norm(ctx, ggml_add(ctx, tok, pos), w.embed_norm_w, w.embed_norm_b);
  if (g != nullptr) {
    g->token_emb = tensor_set_name(tok, "dec.token_emb");
    g->pos_emb = tensor_set_name(pos, "dec.pos_emb");
    g->embed_norm = tensor_set_name(x, "dec.embed_norm");
    if (mark) {
      ggml_set_output(tok);
      ggml_set_output(pos);
      ggml_set_output(x);
    }
  }
  return x;
}

// Final norm, then projection to the vocabulary. `before_head` receives the normalized state and
// may be null, as in the step graphs, which record no taps.
ggml_tensor* head(ggml_context* ctx, const DecoderWeights& w, ggml_tensor* x, ggml_tensor** before_head) {
  x = layer_norm(ctx, x, w.final_norm_w, w.final_norm_b);
  if (before_head != nullptr) *before_head = tensor_set_name(x, "dec.out_before_head");
  return linear(ctx, x, w.head_w, w.head_b, false);
}

// Both one-token forms end alike: every layer, then the head's argmax "step.argmax" as the
// graph's output.
ggml_tensor* step_argmax(ggml_context* ctx, ggml_cgraph* gf, const DecoderWeights& w, const DecoderSpec& spec,
                         const BlockForm& form, ggml_tensor* x) {
  x = run_layers(ctx, w, spec, form, x, nullptr);
  ggml_tensor* argmax = mark_output(ggml_argmax(ctx, head(ctx, w, x, nullptr)), "step.argmax");
  // Expanding the argmax is enough to pull in the layers and their cache writes, because the step
  // forms read keys and values through the results of those writes.
  ggml_build_forward_expand(gf, argmax);
  return argmax;
}

// Keeps `cache` and `spec` by reference, so both must outlive the returned function; the builders
// use it up before they return.
std::function<AttentionKv(int32_t)> single_cross_kv(ggml_context* ctx, const KvCache& cache,
                                                    const DecoderSpec& spec, int32_t T_enc) {
  return [ctx, &cache, &spec, T_enc](int32_t l) {
    // Layers lie T_enc rows apart, so layer 3 of a 150-frame cache begins at row 450. T_enc must
    // be the count that build_cross_kv_graph wrote with: any other value shifts every layer after
    // the first.
    const int64_t first = static_cast<int64_t>(l) * T_enc;
    return AttentionKv{rows_as_heads(ctx, cache.cross_k, spec.d_model, spec.n_heads, first, T_enc),
                       rows_as_heads(ctx, cache.cross_v, spec.d_model, spec.n_heads, first, T_enc)};
  };
}

}  // namespace

// Makes the four flat tensors and records their shape. The sizes and counters are set only after
// the tensors exist, so on failure they keep their earlier values.
bool kv_cache_alloc(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d,
                    int32_t n_layers, int32_t batch, ggml_type type, const char* who) {
  // Starting from int64_t keeps the whole product in 64 bits. For n_ctx 200, d 512, 6 layers and a
  // batch of 2 it is 1228800 elements.
  const int64_t self_n = int64_t{n_ctx} * d * n_layers * batch;
  const int64_t cross_n = int64_t{T_enc} * d * n_layers * batch;
  const KvSlots slots{
      &cache.ctx, &cache.buffer, {&cache.self_k, &cache.self_v, &cache.cross_k, &cache.cross_v}};
  if (make_kv_tensors(backend, type, self_n, cross_n, {"kv_self_k", "kv_self_v", "kv_cross_k", "kv_cross_v"},
                      who, slots) != KvTensorsResult::kMade)
    return false;
  cache.n_ctx = n_ctx;
  cache.T_enc = T_enc;
  cache.batch = batch;
  cache.n_past = 0;
  cache.cross_ready = false;
  return true;
}

// Frees the buffer and the context, then resets the struct, so no pointer to freed memory remains
// and a second call finds nothing to free.
void release_kv_cache(KvCache& cache) {
  if (cache.buffer != nullptr) ggml_backend_buffer_free(cache.buffer);
  if (cache.ctx != nullptr) ggml_free(cache.ctx);
  cache = KvCache{};
}

// Tensors that were not made count as nothing, so an unallocated cache reports 0 bytes.
size_t kv_cache_bytes(const KvCache& cache) {
  size_t bytes = 0;
  for (const ggml_tensor* t : {cache.self_k, cache.self_v, cache.cross_k, cache.cross_v})
    if (t != nullptr) bytes += ggml_nbytes(t);
  return bytes;
}

// Zeroes the contents and returns to the state after allocation, keeping the tensors and their
// sizes. The cross rows are gone too, so they must be written again before the next decode.
void kv_cache_clear(KvCache& cache) {
  if (cache.buffer != nullptr) ggml_backend_buffer_clear(cache.buffer, 0);
  cache.n_past = 0;
  cache.cross_ready = false;
}

DecoderGraph build_cross_kv_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec,
                                  const KvCache& cache, int32_t T_enc) {
  DecoderGraph g;
  if (ctx == nullptr || T_enc < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", spec.family,
               static_cast<void*>(ctx), T_enc);
    return g;
  }
  const int32_t d = spec.d_model;
  g.encoder_out = mark_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, T_enc), "dec.encoder_out");
  ggml_cgraph* gf = new_graph(ctx, 4096, spec.family, "cross_kv");
  // A fresh struct is returned so that the input tensor already created does not reach the caller
  // without a graph.
  if (gf == nullptr) return DecoderGraph{};
  const size_t es = ggml_element_size(cache.cross_k);
  const int64_t n = int64_t{d} * T_enc;
  for (size_t l = 0; l < w.layers.size(); ++l) {
    const DecoderLayerWeights& lw = w.layers[l];
    ggml_tensor* k = linear(ctx, g.encoder_out, lw.cross_k_w, lw.cross_k_b, false);
    ggml_tensor* v = linear(ctx, g.encoder_out, lw.cross_v_w, lw.cross_v_b, false);
    // Layer l starts l * d * T_enc elements in, the same place where single_cross_kv looks for it.
    const size_t offset = l * static_cast<size_t>(n) * es;
    // No later node uses these copies, so each must be expanded as a root of its own or it would
    // not be part of the graph.
    ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, n, offset)));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, n, offset)));
  }
  g.graph = gf;
  return g;
}

// The cross-attention of one layer on its own, over cached keys and values and without a mask.
// Neither the norm ahead of it nor the residual sum is applied here, unlike in decoder_block.
ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* x, const KvCache& cache,
                             const DecoderLayerWeights& lw, const DecoderSpec& spec, int32_t layer,
                             bool use_flash, int32_t T_enc) {
  const int32_t d = spec.d_model;
  const int32_t H = spec.n_heads;
  ggml_tensor* q = split_heads(ctx, linear(ctx, x, lw.cross_q_w, lw.cross_q_b, false), d, H);
  const int64_t first = static_cast<int64_t>(layer) * T_enc;
  ggml_tensor* k = rows_as_heads(ctx, cache.cross_k, d, H, first, T_enc);
  ggml_tensor* v = rows_as_heads(ctx, cache.cross_v, d, H, first, T_enc);
  return linear(ctx, head_attention(ctx, q, k, v, nullptr, d, H, use_flash), lw.cross_o_w, lw.cross_o_b,
                false);
}

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec,
                                    const KvCache& cache, int32_t n, int32_t n_past, int32_t T_enc,
                                    bool with_argmax, bool use_flash) {
  DecoderGraph g;
  if (ctx == nullptr || n < 1 || T_enc < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
               spec.family, static_cast<void*>(ctx), n, T_enc);
    return g;
  }
  // Rows past the cache would be written outside its tensors.
  if (n_past < 0 || n_past + n > cache.n_ctx) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: n_past=%d + n_tokens=%d exceeds kv_cache.n_ctx=%d",
               spec.family, n_past, n, cache.n_ctx);
    return g;
  }
  const int32_t d = spec.d_model;
  const int32_t H = spec.n_heads;
  const int32_t n_kv = n_past + n;
  g.token_ids = mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.token_ids");
  g.pos_ids = mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.pos_ids");
  ggml_tensor* x = embed(ctx, w, g.token_ids, g.pos_ids, &g, spec.mark_embed_taps);
  // One token has no later position to hide, so the mask exists only from two tokens on. Its
  // layout, n rows of n_kv columns, is the one fill_causal_mask writes.
  if (n >= 2) g.causal_mask = mark_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n), "dec.causal_mask");
  ggml_cgraph* gf = new_graph(ctx, 8192, spec.family, "decoder_kv");
  if (gf == nullptr) return DecoderGraph{};
  const bool flush = spec.flush_subnormals && n == 1 && with_argmax;
  // Nothing has been expanded into gf yet, the embedding above included, so this node comes ahead
  // of all the arithmetic; its counterpart follows the argmax under the same flag.
  if (flush) subnormals_as_zero_from_here(ctx, gf, g.token_ids);

  const size_t es = ggml_element_size(cache.self_k);
  BlockForm form;
  form.self_kv = [&](int32_t l, ggml_tensor* k, ggml_tensor* v) {
    // The new rows go right behind the cached ones: for layer 2, n_ctx 100 and n_past 5 the write
    // starts at row 205.
    const size_t offset = (static_cast<size_t>(l) * cache.n_ctx + n_past) * d * es;
    // The cache writes must run before the attention that reads the same rows.
    ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.self_k, int64_t{n} * d, offset)));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.self_v, int64_t{n} * d, offset)));
    const int64_t first = static_cast<int64_t>(l) * cache.n_ctx;
    // These views refer to the cache and not to the copies, so no graph edge links read to write.
    // The order of expansion alone decides: the copies are already in gf, while the attention
    // enters later, with the next layer's copies or the output.
    return AttentionKv{rows_as_heads(ctx, cache.self_k, d, H, first, n_kv),
                       rows_as_heads(ctx, cache.self_v, d, H, first, n_kv)};
  };
  form.cross_kv = single_cross_kv(ctx, cache, spec, T_enc);
  form.query_heads = [&](ggml_tensor* q) { return split_heads(ctx, q, d, H); };
  form.self_mask = g.causal_mask;
  form.use_flash = use_flash;
  x = run_layers(ctx, w, spec, form, x, &g);

  g.logits_raw = mark_output(head(ctx, w, x, &g.out_before_head), "dec.logits_raw");
  if (!with_argmax) {
    g.logits = spec.log_softmax ? ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)) : g.logits_raw;
    // Without log-softmax both fields are the same tensor, which keeps its first name
    // "dec.logits_raw".
    if (g.logits != g.logits_raw) mark_output(g.logits, "dec.logits");
    ggml_build_forward_expand(gf, g.logits);
  } else {
    g.logits = g.logits_raw;
    ggml_tensor* last = g.logits_raw;
    // Only the last row picks the next token: with n = 4 the view starts 3 rows in. Since it is a
    // view of the raw logits, expanding the argmax brings those into the graph as well.
    if (n > 1)
      last = ggml_view_2d(ctx, g.logits_raw, g.logits_raw->ne[0], 1, g.logits_raw->nb[1],
                          static_cast<size_t>(n - 1) * g.logits_raw->nb[1]);
    g.argmax = mark_output(ggml_argmax(ctx, last), "dec.argmax");
    ggml_build_forward_expand(gf, g.argmax);
    if (flush) subnormals_as_before_from_here(ctx, gf, g.argmax);
  }
  g.graph = gf;
  return g;
}

StepGraph build_step_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec,
                           const KvCache& cache, int32_t max_n_kv, int32_t T_enc, bool use_flash) {
  StepGraph g;
  if (ctx == nullptr || max_n_kv < 1 || T_enc < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", spec.family, max_n_kv,
               T_enc);
    return g;
  }
  if (max_n_kv > cache.n_ctx) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", spec.family, max_n_kv,
               cache.n_ctx);
    return g;
  }
  const int32_t d = spec.d_model;
  const int32_t H = spec.n_heads;
  // The graph attends to max_n_kv rows at every step, however few are filled, so the mask input
  // has to rule out the rows not yet written.
  g.max_n_kv = max_n_kv;
  g.token_id = mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
  g.pos_id = mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
  g.kv_idx = mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
  g.mask = mark_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
  ggml_cgraph* gf = new_graph(ctx, 8192, spec.family, "step");
  if (gf == nullptr) return StepGraph{};
  ggml_tensor* x = embed(ctx, w, g.token_id, g.pos_id, nullptr, false);

  const size_t es = ggml_element_size(cache.self_k);
  BlockForm form;
  form.self_kv = [&](int32_t l, ggml_tensor* k, ggml_tensor* v) {
    // The row is scattered by an index input, so one graph serves every position; reading
    // through the scatter's result orders the reads after the write.
    const size_t offset = static_cast<size_t>(l) * cache.n_ctx * d * es;
    // The view covers one layer's n_ctx rows, so kv_idx counts from the start of the layer:
    // position 7 is index 7 in each of them.
    ggml_tensor* k_rows = ggml_view_2d(ctx, cache.self_k, d, cache.n_ctx, d * es, offset);
    ggml_tensor* v_rows = ggml_view_2d(ctx, cache.self_v, d, cache.n_ctx, d * es, offset);
    ggml_tensor* k_written = ggml_set_rows(ctx, k_rows, k, g.kv_idx);
    ggml_tensor* v_written = ggml_set_rows(ctx, v_rows, v, g.kv_idx);
    // `first` is 0 because the written view already begins at this layer; adding the layer's
    // offset again would count it twice.
    return AttentionKv{rows_as_heads(ctx, k_written, d, H, 0, max_n_kv),
                       rows_as_heads(ctx, v_written, d, H, 0, max_n_kv)};
  };
  form.cross_kv = single_cross_kv(ctx, cache, spec, T_enc);
  form.query_heads = [&](ggml_tensor* q) { return split_heads(ctx, q, d, H); };
  form.self_mask = g.mask;
  form.use_flash = use_flash;
  g.argmax = step_argmax(ctx, gf, w, spec, form, x);
  g.graph = gf;
  return g;
}

DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec,
                                          const KvCache& cache, int32_t T_enc, int32_t batch) {
  DecoderGraph g;
  if (ctx == nullptr || T_enc < 1 || batch < 1) return g;
  const int32_t d = spec.d_model;
  g.encoder_out = mark_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, T_enc, batch), "dec.encoder_out");
  ggml_cgraph* gf = new_graph(ctx, 8192, nullptr, nullptr);
  if (gf == nullptr) return DecoderGraph{};
  // The projections work on each frame by itself, so the utterances can be laid end to end: 3 of
  // 100 frames become [D, 300].
  ggml_tensor* flat = ggml_reshape_2d(ctx, g.encoder_out, d, int64_t{T_enc} * batch);
  const size_t es = ggml_element_size(cache.cross_k);
  // A layer's block holds the whole batch, which puts utterance b of layer l at frame (l * batch +
  // b) * T_enc. The batched step finds it with the cache's own T_enc and batch, so the values
  // given here must equal those.
  const int64_t n = int64_t{d} * T_enc * batch;
  for (size_t l = 0; l < w.layers.size(); ++l) {
    const DecoderLayerWeights& lw = w.layers[l];
    ggml_tensor* k = linear(ctx, flat, lw.cross_k_w, lw.cross_k_b, false);
    ggml_tensor* v = linear(ctx, flat, lw.cross_v_w, lw.cross_v_b, false);
    const size_t offset = l * static_cast<size_t>(n) * es;
    ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, n, offset)));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, n, offset)));
  }
  g.graph = gf;
  return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec,
                                          const KvCache& cache, int32_t n_kv, int32_t T_enc, int32_t B,
                                          bool use_flash) {
  BatchedStepGraph g;
  if (ctx == nullptr || n_kv < 1 || T_enc < 1 || B < 1) return g;
  if (!use_flash) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s step(batched): requires flash path", spec.family);
    return g;
  }
  // The views below read n_kv rows and T_enc frames of every utterance's slice.
  if (n_kv > cache.n_ctx || T_enc > cache.T_enc || B > cache.batch) return g;
  const int32_t d = spec.d_model;
  const int32_t H = spec.n_heads;
  const int32_t hd = d / H;
  g.n_kv = n_kv;
  g.batch = B;
  g.token_ids = mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.token_ids");
  g.pos_ids = mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.pos_ids");
  g.kv_idx = mark_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.kv_idx");
  g.self_mask = mark_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B), "step.self_mask");
  g.cross_mask =
      mark_persistent_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T_enc, 1, 1, B), "step.cross_mask");
  ggml_cgraph* gf = new_graph(ctx, 16384, nullptr, nullptr);
  if (gf == nullptr) return BatchedStepGraph{};
  ggml_tensor* x = embed(ctx, w, g.token_ids, g.pos_ids, nullptr, false);

  const size_t es = ggml_element_size(cache.self_k);
  // Strides come from the cache's n_ctx and batch, not from n_kv and B, so a graph with a shorter
  // window or fewer utterances still finds the right rows. With a batch of 4 and n_ctx 100, layer
  // 2 starts at row 800.
  const size_t self_stride = static_cast<size_t>(cache.n_ctx) * d * es;
  // [hd, rows, H, B] of a tensor whose utterances are `stride` bytes apart.
  auto batched_heads = [&](ggml_tensor* t, int64_t rows, size_t stride, size_t offset) {
    ggml_tensor* view = ggml_view_4d(ctx, t, hd, H, rows, B, hd * es, d * es, stride, offset);
    return ggml_permute(ctx, view, 0, 2, 1, 3);
  };
  BlockForm form;
  form.self_kv = [&](int32_t l, ggml_tensor* k, ggml_tensor* v) {
    const size_t offset = static_cast<size_t>(l) * cache.batch * self_stride;
    ggml_tensor* k_region = ggml_view_3d(ctx, cache.self_k, d, cache.n_ctx, B, d * es, self_stride, offset);
    ggml_tensor* v_region = ggml_view_3d(ctx, cache.self_v, d, cache.n_ctx, B, d * es, self_stride, offset);
    // Reshaping k from [d, B] to [d, 1, B] gives each utterance one row in its own slice, and
    // column b of kv_idx names that row, so utterances of different lengths can advance together.
    ggml_tensor* k_written = ggml_set_rows(ctx, k_region, ggml_reshape_3d(ctx, k, d, 1, B), g.kv_idx);
    ggml_tensor* v_written = ggml_set_rows(ctx, v_region, ggml_reshape_3d(ctx, v, d, 1, B), g.kv_idx);
    return AttentionKv{batched_heads(k_written, n_kv, self_stride, 0),
                       batched_heads(v_written, n_kv, self_stride, 0)};
  };
  form.cross_kv = [&](int32_t l) {
    const size_t stride = static_cast<size_t>(cache.T_enc) * d * es;
    const size_t offset = static_cast<size_t>(l) * cache.batch * stride;
    return AttentionKv{batched_heads(cache.cross_k, T_enc, stride, offset),
                       batched_heads(cache.cross_v, T_enc, stride, offset)};
  };
  form.query_heads = [&](ggml_tensor* q) {
    // Here the last axis of q counts utterances, not tokens, so split_heads' token layout does not
    // fit: [d, B] becomes [hd, H, 1, B], then [hd, 1, H, B], and is copied to be contiguous.
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd, H, 1, B), 0, 2, 1, 3));
  };
  form.self_mask = g.self_mask;
  form.cross_mask = g.cross_mask;
  form.use_flash = true;
  g.argmax = step_argmax(ctx, gf, w, spec, form, x);
  g.graph = gf;
  return g;
}

// Writes an additive mask of n_tokens rows by n_kv columns, with 0 where attention is allowed and
// -1e9 where the position lies after the row's own token. For n_past 2 and 3 tokens there are 5
// columns: row 0 hides columns 3 and 4, row 1 hides column 4 and row 2 hides none. Cached
// positions are visible to every row.
void fill_causal_mask(std::vector<float>& out, int32_t n_past, int32_t n_tokens) {
  const int32_t n_kv = n_past + n_tokens;
  out.assign(static_cast<size_t>(n_kv) * std::max(n_tokens, 0), 0.0f);
  for (int32_t r = 0; r < n_tokens; ++r)
    for (int32_t c = 0; c < n_kv; ++c)
      if (c > n_past + r) out[static_cast<size_t>(r) * n_kv + c] = -1e9f;
}

}  // namespace transcribe::encdec

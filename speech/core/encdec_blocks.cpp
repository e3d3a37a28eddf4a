/*
 * Builds the ggml graph pieces of an encoder-decoder with rotary positions, and the key/value
 * cache that its decoder works on. The layer functions only record operations; the values are
 * computed when the caller runs the graph. Each cache tensor is laid out by layer, then utterance,
 * head and row, and cache_heads turns that layout into the views used for both writing and
 * reading. The cache has to be made first, then the cross graph is run to fill the encoder side,
 * and after that decoder_layer can add self-attention rows step by step.
 */
#include "speech/core/encdec_blocks.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "speech/core/graph_helpers.h"
#include "speech/core/kv_tensors.h"
#include "speech/core/log.h"
#include "speech/core/teardown.h"

namespace transcribe::rotary_encdec {

// Rotation works on pairs of values, so the count is cut to an even number: 42 dimensions at
// factor 0.5 give 21, then 20. A negative product becomes 0, and rotate_heads takes a count below
// 1 as no rotation.
int rotary_dims(int head_dim, float factor) {
  const int r = static_cast<int>(static_cast<float>(head_dim) * factor);
  return std::max(0, r - r % 2);
}

// Rounds up to the next multiple: 52 with multiple 8 gives 56. A multiple below 1 means no
// padding.
int padded_head_dim(int head_dim, int multiple) {
  if (multiple < 1) return head_dim;
  return (head_dim + multiple - 1) / multiple * multiple;
}

AttentionShape attention_shape(int heads, int head_dim, int pad_multiple, bool flash) {
  AttentionShape s;
  s.heads = heads;
  s.head_dim = head_dim;
  s.padded_dim = padded_head_dim(head_dim, pad_multiple);
  s.flash = flash;
  return s;
}

// Takes q, k and v as [h, rows, H, B] and returns [h * H, Tq, B] with the heads joined again. Both
// branches leave o with heads before queries, so the steps after them are shared.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                       const AttentionShape& shape) {
  const int h = shape.head_dim;
  const int P = std::max(shape.padded_dim, h);
  const int64_t Tq = q->ne[1];
  const int64_t H = q->ne[2];
  const int64_t B = q->ne[3];
  // Padding adds zeros, which change no dot product, so the scale comes from the true width h and
  // not from P.
  const float scale = 1.0f / std::sqrt(static_cast<float>(h));
  // No copies: the kernels below read rows of any stride, so the cache views and the
  // permuted projections are used as they lie; only the padding writes new rows.
  if (P > h) {
    q = ggml_pad(ctx, q, P - h, 0, 0, 0);
    k = ggml_pad(ctx, k, P - h, 0, 0, 0);
    v = ggml_pad(ctx, v, P - h, 0, 0, 0);
  }
  ggml_tensor* o = nullptr;  // [P, H, Tq, B]
  if (shape.flash) {
    o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
  } else {
    // A contiguous q keeps mul_mat on its blocked kernel for several queries.
    ggml_tensor* scores =
        ggml_mul_mat(ctx, k, ggml_is_contiguous(q) ? q : ggml_cont(ctx, q));  // [Tk, Tq, H, B]
    // The scores are scaled, the mask is added and the softmax follows, so an entry of minus
    // infinity ends with weight zero.
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    // ggml_mul_mat sums over the first dimension of both operands, so v is turned to have its Tk
    // rows there, and it needs a real copy because a transposed first operand is not accepted. The
    // product is [P, Tq, H, B], which the permute brings to the order of the fused kernel.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, P, H, B]
    o = ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3);
  }
  // Keeps the first h values of each head and drops the padding. With 52 of 56 kept, the rows
  // still lie 56 apart, so the copy below has to close the gaps before the reshape can join the
  // heads.
  if (P > h) o = ggml_view_4d(ctx, o, h, H, Tq, B, o->nb[1], o->nb[2], o->nb[3], 0);
  if (!ggml_is_contiguous(o)) o = ggml_cont(ctx, o);
  return ggml_reshape_3d(ctx, o, h * H, Tq, B);
}

// Splits a projection into [head_dim, heads, tokens], with the tokens of the whole batch in one
// run, so positions needs one entry per token across all utterances. With null positions it only
// splits, as for the encoder's values and the decoder's cross queries.
ggml_tensor* rotate_heads(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const Rotary& rotary,
                          int head_dim, int heads) {
  ggml_tensor* x3 = ggml_reshape_3d(ctx, x, head_dim, heads, ggml_nelements(x) / (head_dim * heads));
  if (rotary.n_rot < 1 || positions == nullptr) return x3;
  return ggml_rope_ext(ctx, x3, positions, nullptr, rotary.n_rot, GGML_ROPE_TYPE_NORMAL, 0, rotary.theta,
                       1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// The first projection yields rows of twice the gated width: the first half is the value and the
// second half, through SiLU, the gate. At width 4, columns 0 to 3 are multiplied by the activated
// columns 4 to 7. The order of the halves has to match the weights.
ggml_tensor* swiglu_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2,
                        ggml_tensor* b2, int64_t gated_width) {
  ggml_tensor* u = linear(ctx, x, w1, b1, true);  // [2G, n]
  const int64_t n = ggml_nelements(u) / (2 * gated_width);
  u = ggml_reshape_2d(ctx, u, 2 * gated_width, n);
  ggml_tensor* value = ggml_cont(ctx, ggml_view_2d(ctx, u, gated_width, n, u->nb[1], 0));
  ggml_tensor* gate =
      ggml_cont(ctx, ggml_view_2d(ctx, u, gated_width, n, u->nb[1], gated_width * ggml_element_size(u)));
  ggml_tensor* f = ggml_mul(ctx, ggml_silu(ctx, gate), value);
  return linear(ctx, f, w2, b2, true);
}

// Each sublayer reads a normalised copy of x and adds its output back to x. The frames count as
// one sequence with no batch axis, so each frame can attend to all the others unless the mask
// forbids it.
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const EncoderLayerWeights& w,
                           const AttentionShape& shape, const Rotary& rotary, ggml_tensor* positions,
                           ggml_tensor* mask) {
  const int h = shape.head_dim;
  const int H = shape.heads;
  ggml_tensor* a = layer_norm(ctx, x, w.norm_attn, nullptr);
  Rotary none;
  ggml_tensor* q = rotate_heads(ctx, mul_mat_marked(ctx, w.q, a), positions, rotary, h, H);
  ggml_tensor* k = rotate_heads(ctx, mul_mat_marked(ctx, w.k, a), positions, rotary, h, H);
  // Values are split but not rotated: position acts only on how queries match keys.
  ggml_tensor* v = rotate_heads(ctx, mul_mat_marked(ctx, w.v, a), nullptr, none, h, H);
  // Swaps heads and frames, from [h, H, T] to the [h, T, H] that attention expects.
  q = ggml_permute(ctx, q, 0, 2, 1, 3);
  k = ggml_permute(ctx, k, 0, 2, 1, 3);
  v = ggml_permute(ctx, v, 0, 2, 1, 3);
  ggml_tensor* o = attention(ctx, q, k, v, mask, shape);
  o = ggml_reshape_2d(ctx, o, o->ne[0], o->ne[1]);
  x = ggml_add(ctx, x, mul_mat_marked(ctx, w.out, o));
  ggml_tensor* f = layer_norm(ctx, x, w.norm_ffn, nullptr);
  f = ggml_gelu_erf(ctx, linear(ctx, f, w.fc1_w, w.fc1_b, true));
  f = linear(ctx, f, w.fc2_w, w.fc2_b, true);
  return ggml_add(ctx, x, f);
}

namespace {

// The tokens of utterance 0 come first, then those of utterance 1 and so on, so a plain reshape
// can split the last axis. Both steps are views and move no data.
ggml_tensor* heads_of(ggml_context* ctx, ggml_tensor* x3, int n_tokens, int batch) {
  // [h, H, n * B] -> [h, n, H, B]
  ggml_tensor* x4 = ggml_reshape_4d(ctx, x3, x3->ne[0], x3->ne[1], n_tokens, batch);
  return ggml_permute(ctx, x4, 0, 2, 1, 3);
}

// [h, rows, H, B] view of layer `layer`'s block of a head-major cache tensor, from row
// `first_row` of every head; a head holds `rows_per_head` rows.
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, int head_dim, int heads, int64_t rows,
                         int64_t rows_per_head, int batch, int64_t layer_offset, int64_t first_row) {
  const size_t es = ggml_element_size(cache);
  const size_t head_bytes = static_cast<size_t>(rows_per_head * head_dim) * es;
  // The strides use the full rows_per_head even when fewer rows are shown, or later heads would
  // start in the wrong place. With 64 dimensions, 8 heads and 1024 rows, a head takes 65536
  // elements and an utterance 524288, and first_row = 10 shifts the start by 640 elements in every
  // head.
  return ggml_view_4d(ctx, cache, head_dim, rows, heads, batch, head_dim * es, head_bytes, heads * head_bytes,
                      static_cast<size_t>(layer_offset + first_row * head_dim) * es);
}

}  // namespace

// Runs self-attention over the cached rows, cross-attention over the stored encoder frames and the
// gated feed-forward, each added back to x. x holds n * B tokens of width D, and D must equal
// heads times head_dim for the reshapes to fit.
ggml_tensor* decoder_layer(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const DecoderLayerWeights& w,
                           int layer, const KvCache& cache, const AttentionShape& shape, const Rotary& rotary,
                           int64_t gated_width, const DecoderStep& step) {
  const int64_t D = x->ne[0];
  const int h = shape.head_dim;
  const int H = shape.heads;
  const int n = step.n_tokens;
  const int B = step.batch;
  const int64_t n_ctx = cache.n_ctx;

  ggml_tensor* a = layer_norm(ctx, x, w.norm_self, nullptr);
  ggml_tensor* q = rotate_heads(ctx, mul_mat_marked(ctx, w.self_q, a), step.positions, rotary, h, H);
  ggml_tensor* k =
      heads_of(ctx, rotate_heads(ctx, mul_mat_marked(ctx, w.self_k, a), step.positions, rotary, h, H), n, B);
  ggml_tensor* v = heads_of(ctx, ggml_reshape_3d(ctx, mul_mat_marked(ctx, w.self_v, a), h, H, n * B), n, B);

  // The new rows go straight to their heads' blocks, so that attention reads each head's
  // keys and values as one run of rows.
  const int64_t self_offset = static_cast<int64_t>(layer) * B * n_ctx * D;
  // This mode writes n rows in a run from n_past, the same place for each utterance. The other
  // mode lets every utterance write at a row of its own.
  if (step.write == SelfWrite::kCopyAtPast) {
    ggml_tensor* dk = cache_heads(ctx, cache.kv_self_k, h, H, n, n_ctx, B, self_offset, step.n_past);
    ggml_tensor* dv = cache_heads(ctx, cache.kv_self_v, h, H, n, n_ctx, B, self_offset, step.n_past);
    // Expanding the copies here puts them into the graph ahead of the attention. The views read
    // below have no link to these copies, so nothing else would make the write happen before the
    // read.
    ggml_build_forward_expand(gf, ggml_cpy(ctx, k, dk));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, v, dv));
  } else {
    // Here n must be 1, as rows names a single target per utterance. The views span the whole
    // context because the target is known only when the graph runs, which lets one graph be run
    // again with other rows.
    ggml_tensor* dk = cache_heads(ctx, cache.kv_self_k, h, H, n_ctx, n_ctx, B, self_offset, 0);
    ggml_tensor* dv = cache_heads(ctx, cache.kv_self_v, h, H, n_ctx, n_ctx, B, self_offset, 0);
    ggml_tensor* rows = ggml_reshape_3d(ctx, step.rows, 1, 1, B);  // one row for every head of b
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, dk, k, rows));
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, dv, v, rows));
  }
  // Reading starts at row 0 and should include the rows just written, so after a copy at n_past =
  // 10 of 3 rows n_kv has to be at least 13. Rows that must not count are left to the self mask.
  ggml_tensor* keys = cache_heads(ctx, cache.kv_self_k, h, H, step.n_kv, n_ctx, B, self_offset, 0);
  ggml_tensor* values = cache_heads(ctx, cache.kv_self_v, h, H, step.n_kv, n_ctx, B, self_offset, 0);
  ggml_tensor* o = attention(ctx, heads_of(ctx, q, n, B), keys, values, step.self_mask, shape);
  o = ggml_reshape_2d(ctx, o, D, static_cast<int64_t>(n) * B);
  x = ggml_add(ctx, x, mul_mat_marked(ctx, w.self_out, o));

  ggml_tensor* c = layer_norm(ctx, x, w.norm_cross, nullptr);
  Rotary none;
  // The cross side uses no positions: the queries stay unrotated, just as the keys were stored.
  ggml_tensor* cq = rotate_heads(ctx, mul_mat_marked(ctx, w.cross_q, c), nullptr, none, h, H);
  // T serves as both the row count and the stride, so it must equal the T the cross cache was
  // filled with; another value would read heads and layers from wrong offsets.
  const int64_t T = step.T_cross;
  const int64_t cross_offset = static_cast<int64_t>(layer) * B * T * D;
  ggml_tensor* ck = cache_heads(ctx, cache.kv_cross_k, h, H, T, T, B, cross_offset, 0);
  ggml_tensor* cv = cache_heads(ctx, cache.kv_cross_v, h, H, T, T, B, cross_offset, 0);
  o = attention(ctx, heads_of(ctx, cq, n, B), ck, cv, step.cross_mask, shape);
  o = ggml_reshape_2d(ctx, o, D, static_cast<int64_t>(n) * B);
  x = ggml_add(ctx, x, mul_mat_marked(ctx, w.cross_out, o));

  ggml_tensor* f = layer_norm(ctx, x, w.norm_ffn, nullptr);
  return ggml_add(ctx, x, swiglu_ffn(ctx, f, w.fc1_w, w.fc1_b, w.fc2_w, w.fc2_b, gated_width));
}

// x is [D, T, B] and D must be a multiple of head_dim. Its element count is exactly one layer's
// block, which gives the same offset that decoder_layer reads from: with D = 512, T = 100 and B =
// 2, layer 3 starts at element 307200.
void store_cross_heads(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, ggml_tensor* cache_tensor,
                       int layer, int head_dim) {
  const int64_t D = x->ne[0];
  const int64_t T = x->ne[1];
  const int64_t B = x->ne[2];
  const int heads = static_cast<int>(D / head_dim);
  ggml_tensor* src = heads_of(ctx, ggml_reshape_3d(ctx, x, head_dim, heads, T * B), static_cast<int>(T),
                              static_cast<int>(B));
  ggml_tensor* dst = cache_heads(ctx, cache_tensor, head_dim, heads, T, T, static_cast<int>(B),
                                 static_cast<int64_t>(layer) * ggml_nelements(x), 0);
  ggml_build_forward_expand(gf, ggml_cpy(ctx, src, dst));
}

// The frames are projected once per layer here, so the decoder steps need only the stored keys and
// values.
void write_cross_kv(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* frames, const DecoderLayerWeights& w,
                    int layer, const KvCache& cache, int head_dim) {
  store_cross_heads(ctx, gf, mul_mat_marked(ctx, w.cross_k, frames), cache.kv_cross_k, layer, head_dim);
  store_cross_heads(ctx, gf, mul_mat_marked(ctx, w.cross_v, frames), cache.kv_cross_v, layer, head_dim);
}

// Only records the work: the caller still has to write the frames to g.input and run g.graph, and
// cross_ready is not set here. A null family keeps the failures silent.
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const std::vector<DecoderLayerWeights>& layers,
                                  int64_t d_model, int head_dim, const KvCache& cache, int32_t T, int32_t B,
                                  const char* input_name, size_t graph_nodes, const char* family) {
  CrossKvGraph g;
  if (ctx == nullptr || T < 1 || B < 1) {
    if (family != nullptr)
      log_printf(TRANSCRIBE_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", family,
                 static_cast<void*>(ctx), T);
    return g;
  }
  // The cache's frame count sets the layer stride the copies write at.
  if (cache.kv_cross_k == nullptr || cache.T_enc != T || cache.n_batch != B) {
    if (family != nullptr)
      log_printf(TRANSCRIBE_LOG_ERROR, "%s cross_kv: cache holds T_enc=%d for %d utterances, not %d", family,
                 cache.T_enc, cache.n_batch, T);
    return g;
  }
  g.input = named_input(ctx, GGML_TYPE_F32, d_model, T, B, 1, input_name);
  g.graph = ggml_new_graph_custom(ctx, graph_nodes, false);
  if (g.graph == nullptr) {
    if (family != nullptr)
      log_printf(TRANSCRIBE_LOG_ERROR, "%s cross_kv: ggml_new_graph_custom failed", family);
    return g;
  }
  // The index in the vector is also the layer's place in the cache, so it has to be the same
  // number that decoder_layer later gets as layer.
  for (size_t l = 0; l < layers.size(); ++l)
    write_cross_kv(ctx, g.graph, g.input, layers[l], static_cast<int>(l), cache, head_dim);
  return g;
}

namespace {

bool kv_cache_make(KvCache& cache, ggml_backend_t backend, int n_ctx, int T_enc, int d_model, int n_layers,
                   int n_batch, int kv_type, const char* family, bool verbose) {
  const ggml_type type = kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  // Element count of one tensor, needed once for keys and once for values. The product is widened
  // before multiplying, since 32 layers of width 1280 with 4096 positions and 16 utterances
  // already exceed 32 bits signed.
  const int64_t self = static_cast<int64_t>(n_layers) * d_model * n_ctx * n_batch;
  const int64_t cross = static_cast<int64_t>(n_layers) * d_model * T_enc * n_batch;
  const std::string who = std::string(family) + " kv_cache";
  const KvSlots slots{
      &cache.ctx, &cache.buffer, {&cache.kv_self_k, &cache.kv_self_v, &cache.kv_cross_k, &cache.kv_cross_v}};
  const KvTensorsResult made =
      make_kv_tensors(backend, type, self, cross, {"kv_self_k", "kv_self_v", "kv_cross_k", "kv_cross_v"},
                      verbose ? who.c_str() : nullptr, slots);
  if (made != KvTensorsResult::kMade) {
    if (made == KvTensorsResult::kNoBuffer) cache = KvCache{};
    return false;
  }
  // Recorded only once the tensors exist, because build_cross_kv_graph compares T_enc and n_batch
  // with its own arguments before it writes.
  cache.n_ctx = n_ctx;
  cache.T_enc = T_enc;
  cache.n_batch = n_batch;
  cache.n_past = cache.n_filled = 0;
  cache.cross_ready = false;
  return true;
}

}  // namespace

// The type is checked before the old cache is freed, so a refused type leaves that cache usable.
// Past that point it is gone, even if the new allocation fails.
bool kv_init(KvCache& cache, ggml_backend_t backend, int n_ctx, int T_enc, int d_model, int n_layers,
             int kv_type, const char* family) {
  if (kv_type != 0 && kv_type != 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", family, kv_type);
    return false;
  }
  kv_free(cache);
  return kv_cache_make(cache, backend, n_ctx, T_enc, d_model, n_layers, 1, kv_type, family, true);
}

// A batch of 1 or less becomes a single-utterance cache, so n_batch = 0 also ends up as 1.
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int T_enc, int d_model, int n_layers,
                     int n_batch, int kv_type, const char* family) {
  if (n_batch <= 1) return kv_init(cache, backend, n_ctx, T_enc, d_model, n_layers, kv_type, family);
  if (kv_type != 0 && kv_type != 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type", family);
    return false;
  }
  kv_free(cache);
  return kv_cache_make(cache, backend, n_ctx, T_enc, d_model, n_layers, n_batch, kv_type, family, false);
}

// Every field returns to its default except n_ctx: a cache made for 448 positions is empty
// afterwards but still reports 448.
void kv_free(KvCache& cache) {
  safe_backend_buffer_free(cache.buffer);
  if (cache.ctx != nullptr) ggml_free(cache.ctx);
  const int32_t n_ctx = cache.n_ctx;
  cache = KvCache{};
  cache.n_ctx = n_ctx;
}

}  // namespace transcribe::rotary_encdec

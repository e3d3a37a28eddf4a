/*
 * Adds the operations of one decoder layer to a ggml graph, and allocates, sizes and masks the
 * key/value cache that layer works on. The public block functions describe their case in a call
 * record and share one builder, which writes the new keys and values into the cache and then
 * attends over views of the same cache. The cache is ordered by layer, then sequence, then
 * position, so cache and graph must agree on head counts, head size and n_seq. Building computes
 * nothing: masks, positions and row indices are filled by the caller before the graph runs.
 */
#include "speech/core/causal_lm.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "ggml-alloc.h"
#include "speech/core/block_support.h"

namespace transcribe::causal_lm {
namespace {

constexpr int32_t kDefaultPrefillChunk = 2048;
constexpr int32_t kMaxPrefillChunk = 32768;

// Prefill writes one sequence from slot 0 on; Step and Chunk write the slots named by `rows` in a
// single-sequence cache; the batched variants do so for n_seq sequences at once.
enum class Variant { Prefill, Step, Chunk, StepBatched, PrefillBatched };

// Half-precision weights are multiplied with 32-bit accumulation, because sums kept in 16 bits can
// overflow or lose accuracy on some backends.
ggml_tensor* product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  if (w->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
  return y;
}

// The NEOX type pairs entry i with entry i + head_dim / 2, so the weights must be laid out for
// that pairing. The extrapolation factor 0 switches YaRN off, which leaves the last two numbers
// without effect.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* t, ggml_tensor* positions, const BlockHparams& hp) {
  return ggml_rope_ext(ctx, t, positions, nullptr, hp.head_dim, GGML_ROPE_TYPE_NEOX, hp.n_ctx_orig,
                       hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// kv_type 0 stores F32 and 1 stores F16. Context and buffer pointers are overwritten, not freed,
// so a cache in use has to go through kv_free first. If the buffer cannot be allocated, the
// context is freed and the pointers are null again.
bool kv_alloc(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv, int32_t head_dim,
              int32_t n_layers, int32_t n_seq, int32_t kv_type, const char* fn, const char* k_name,
              const char* v_name) {
  if (kv_type != 0 && kv_type != 1) {
    log_printf(LOG_ERROR, "causal_lm %s: unsupported kv_type=%d", fn, kv_type);
    return false;
  }
  ggml_init_params params{2 * ggml_tensor_overhead() + 256, nullptr, true};
  kv.ctx = ggml_init(params);
  if (kv.ctx == nullptr) {
    log_printf(LOG_ERROR, "causal_lm %s: ggml_init failed", fn);
    return false;
  }
  // The cast makes the whole product 64-bit: 32768 positions, 8 heads of 128, 36 layers and 4
  // sequences give 4831838208 elements, beyond the int32 range.
  const int64_t n = static_cast<int64_t>(n_ctx) * n_head_kv * head_dim * n_layers * n_seq;
  const ggml_type type = kv_type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  kv.k = ggml_new_tensor_1d(kv.ctx, type, n);
  kv.v = ggml_new_tensor_1d(kv.ctx, type, n);
  ggml_set_name(kv.k, k_name);
  ggml_set_name(kv.v, v_name);
  kv.buffer = ggml_backend_alloc_ctx_tensors(kv.ctx, backend);
  if (kv.buffer == nullptr) {
    log_printf(LOG_ERROR, "causal_lm %s: buffer alloc failed", fn);
    ggml_free(kv.ctx);
    kv.ctx = nullptr;
    kv.k = kv.v = nullptr;
    return false;
  }
  // Masking cannot hide a NaN left in an unwritten slot, since NaN plus minus infinity is still
  // NaN. Zeros keep those slots harmless.
  ggml_backend_buffer_clear(kv.buffer, 0);
  kv.n_ctx = n_ctx;
  kv.n_used = 0;
  kv.head = 0;
  kv.n_seq = n_seq;
  return true;
}

struct BlockCall {
  Variant variant;
  int32_t layer = 0;
  int32_t n_tokens = 1;  // new tokens per sequence
  int32_t n_kv = 0;      // positions attended (step and chunk variants)
  // Which sequence of the cache a Prefill call fills; the other variants do not read it.
  int32_t seq = 0;
  int32_t n_seq = 1;
  ggml_tensor* mask = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* rows = nullptr;
  bool use_flash = false;
  bool last_token_only = false;
};

// A call's inputs, layer and counts: `n_tokens` new rows per sequence of `n_seq`, `n_kv`
// positions attended by the step and chunk variants.
BlockCall block_call(Variant variant, int32_t layer, int32_t n_tokens, int32_t n_kv, int32_t n_seq,
                     ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool use_flash) {
  BlockCall call{variant};
  call.layer = layer;
  call.n_tokens = n_tokens;
  call.n_kv = n_kv;
  call.n_seq = n_seq;
  call.mask = mask;
  call.positions = positions;
  call.rows = rows;
  call.use_flash = use_flash;
  return call;
}

// `x` is [n_embd, tokens], [n_embd, n_seq] for StepBatched and [n_embd, tokens, n_seq] for
// PrefillBatched, and the result has the same shape unless last_token_only cuts it to one row.
// Returns null for a batched call without flash attention, so the caller must check before using
// the result.
ggml_tensor* block(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockWeights& w,
                   const BlockHparams& hp, const KvCache& kv, const BlockCall& call) {
  const int64_t hd = hp.head_dim;
  const int64_t nh = hp.n_head;
  const int64_t nhkv = hp.n_head_kv;
  // Key or value entries per position. Offsets are counted in elements and turned into bytes with
  // `es`.
  const int64_t g = nhkv * hd;
  const int64_t t = call.n_tokens;
  const int64_t n_seq = call.n_seq;
  const bool batched = call.variant == Variant::StepBatched || call.variant == Variant::PrefillBatched;
  const size_t es = ggml_element_size(kv.k);

  ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.norm_eps), w.attn_norm);
  ggml_tensor* q = product(ctx, w.wq, h);
  ggml_tensor* k = product(ctx, w.wk, h);
  ggml_tensor* v = product(ctx, w.wv, h);

  // Rotary embedding wants one position per entry of dimension 2.
  const int64_t rope_len = call.variant == Variant::StepBatched ? n_seq : t;
  // A batched step puts the sequences on dimension 2, so each is rotated by its own position. A
  // batched prefill keeps the tokens there, and the sequences share one list of positions.
  const int64_t rope_outer = call.variant == Variant::PrefillBatched ? n_seq : 1;
  q = ggml_reshape_4d(ctx, q, hd, nh, rope_len, rope_outer);
  k = ggml_reshape_4d(ctx, k, hd, nhkv, rope_len, rope_outer);
  v = ggml_reshape_4d(ctx, v, hd, nhkv, rope_len, rope_outer);
  // The optional norms work per head, so they come after the split into heads; their weights must
  // be applied before the rotation mixes entries.
  if (w.q_norm != nullptr) q = ggml_mul(ctx, ggml_rms_norm(ctx, q, hp.norm_eps), w.q_norm);
  if (w.k_norm != nullptr) k = ggml_mul(ctx, ggml_rms_norm(ctx, k, hp.norm_eps), w.k_norm);
  q = rope(ctx, q, call.positions, hp);
  k = rope(ctx, k, call.positions, hp);

  // Cache write, then the views the attention reads.
  ggml_tensor* k_write = nullptr;
  ggml_tensor* v_write = nullptr;
  size_t base = 0;
  int64_t n_read = 0;
  switch (call.variant) {
    case Variant::Prefill: {
      // Layers are n_seq sequences apart: layer 2, sequence 1 of 4 starts after 2 * 4 + 1 = 9
      // blocks of n_ctx positions. The rows are contiguous from slot 0, so no row indices are
      // needed.
      base = static_cast<size_t>((static_cast<int64_t>(call.layer) * n_seq + call.seq) * kv.n_ctx * g);
      k_write = ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.k, t * g, base * es));
      v_write = ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.v, t * g, base * es));
      n_read = t;
      break;
    }
    case Variant::Step:
    case Variant::Chunk: {
      // The offset leaves out n_seq, so these variants fit a cache made for a single sequence.
      base = static_cast<size_t>(static_cast<int64_t>(call.layer) * kv.n_ctx * g);
      ggml_tensor* kd = ggml_view_2d(ctx, kv.k, g, kv.n_ctx, g * es, base * es);
      ggml_tensor* vd = ggml_view_2d(ctx, kv.v, g, kv.n_ctx, g * es, base * es);
      k_write = ggml_set_rows(ctx, kd, ggml_reshape_2d(ctx, k, g, t), call.rows);
      v_write = ggml_set_rows(ctx, vd, ggml_reshape_2d(ctx, v, g, t), call.rows);
      n_read = call.n_kv;
      break;
    }
    case Variant::StepBatched:
    case Variant::PrefillBatched: {
      base = static_cast<size_t>(static_cast<int64_t>(call.layer) * n_seq * kv.n_ctx * g);
      ggml_tensor* kd = ggml_view_3d(ctx, kv.k, g, kv.n_ctx, n_seq, g * es, kv.n_ctx * g * es, base * es);
      ggml_tensor* vd = ggml_view_3d(ctx, kv.v, g, kv.n_ctx, n_seq, g * es, kv.n_ctx * g * es, base * es);
      // `rows` has one line of t slots per sequence, which lets sequences of different lengths
      // write to different positions in the same step.
      k_write = ggml_set_rows(ctx, kd, ggml_reshape_3d(ctx, k, g, t, n_seq), call.rows);
      v_write = ggml_set_rows(ctx, vd, ggml_reshape_3d(ctx, v, g, t, n_seq), call.rows);
      // A batched prefill reads back slots 0 to t - 1, so its row indices have to cover that
      // range.
      n_read = call.variant == Variant::StepBatched ? call.n_kv : t;
      break;
    }
  }
  // The attention below reads views of kv.k and kv.v, not the results of these writes, so the
  // graph sees no dependency between them. Adding the writes first is what makes them run before
  // the reads; otherwise the new tokens would attend to stale slots.
  ggml_build_forward_expand(graph, k_write);
  ggml_build_forward_expand(graph, v_write);

  if (batched && !call.use_flash) {
    log_printf(LOG_ERROR, call.variant == Variant::StepBatched
                              ? "causal_lm block_step_batched: non-flash path unsupported"
                              : "causal_lm block_prefill_batched: non-flash unsupported");
    return nullptr;
  }

  // Without an explicit scale the usual 1 / sqrt(head_dim) applies, for example 1/8 for heads of
  // 64.
  const float scale = hp.attn_scale > 0.0f ? hp.attn_scale : 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* att = nullptr;  // [n_head * head_dim, tokens (, n_seq)]
  if (batched) {
    // The strides swap positions and heads without a copy. With 8 heads of 128 in F16, the next
    // position is 2048 bytes on and the next head 256.
    ggml_tensor* kview =
        ggml_view_4d(ctx, kv.k, hd, n_read, nhkv, n_seq, g * es, hd * es, kv.n_ctx * g * es, base * es);
    ggml_tensor* vview =
        ggml_view_4d(ctx, kv.v, hd, n_read, nhkv, n_seq, g * es, hd * es, kv.n_ctx * g * es, base * es);
    ggml_tensor* q4 = ggml_reshape_4d(ctx, q, hd, nh, t, n_seq);
    ggml_tensor* qp = ggml_cont(ctx, ggml_permute(ctx, q4, 0, 2, 1, 3));             // [hd, t, nh, n_seq]
    att = ggml_flash_attn_ext(ctx, qp, kview, vview, call.mask, scale, 0.0f, 0.0f);  // [hd, nh, t, n_seq]
    att = call.variant == Variant::StepBatched ? ggml_reshape_2d(ctx, att, nh * hd, n_seq)
                                               : ggml_reshape_3d(ctx, att, nh * hd, t, n_seq);
  } else {
    // Same stride swap as in the batched case, for one sequence. Flash attention shares key/value
    // heads among query heads itself; the manual path has to repeat them.
    ggml_tensor* kview = ggml_view_3d(ctx, kv.k, hd, n_read, nhkv, g * es, hd * es, base * es);
    ggml_tensor* vview = ggml_view_3d(ctx, kv.v, hd, n_read, nhkv, g * es, hd * es, base * es);
    ggml_tensor* qp = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, q, hd, nh, t), 0, 2, 1, 3));
    if (call.use_flash) {
      att = ggml_flash_attn_ext(ctx, qp, kview, vview, call.mask, scale, 0.0f, 0.0f);  // [hd, nh, t]
      att = ggml_reshape_2d(ctx, att, nh * hd, t);
    } else {
      // Grouped-query heads: query head j reads key/value head j / n_rep.
      const int64_t n_rep = nh / nhkv;
      // The view is not contiguous, so it is copied before the reshape. With 16 query and 8
      // key/value heads, n_rep is 2 and query heads 0 and 1 both get head 0. The final reshape
      // needs n_head to be a multiple of n_head_kv, which check_decoder_sizes enforces.
      auto expand = [&](ggml_tensor* view) {
        ggml_tensor* c = ggml_reshape_4d(ctx, ggml_cont(ctx, view), hd, n_read, 1, nhkv);
        if (n_rep > 1) {
          c = ggml_repeat_4d(ctx, c, hd, n_read, n_rep, nhkv);
        }
        return ggml_reshape_3d(ctx, c, hd, n_read, nh);
      };
      ggml_tensor* keys = expand(kview);
      ggml_tensor* values = expand(vview);
      ggml_tensor* scores = ggml_mul_mat(ctx, keys, qp);  // [n_read, t, nh]
      // Multiplies by the scale, adds the mask and then takes the softmax over the n_read
      // positions.
      scores = ggml_soft_max_ext(ctx, scores, call.mask, scale, 0.0f);
      // ggml_mul_mat sums over the first dimension of both operands, so the values need positions
      // first.
      ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, values, 1, 0, 2, 3));  // [n_read, hd, nh]
      ggml_tensor* out = ggml_mul_mat(ctx, vt, scores);                         // [hd, t, nh]
      out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));                 // [hd, nh, t]
      att = ggml_reshape_2d(ctx, out, nh * hd, t);
    }
  }

  auto branch = [&](ggml_tensor* y) {
    return hp.residual_scale != 1.0f ? ggml_scale(ctx, y, hp.residual_scale) : y;
  };
  ggml_tensor* x1 = ggml_add(ctx, x, branch(product(ctx, w.wo, att)));
  // Cutting after the attention still leaves the keys and values of all t tokens in the cache,
  // while the feed-forward part runs on one row. A following layer would miss the other rows, so
  // this suits the last layer.
  if (call.last_token_only) {
    x1 = ggml_cont(ctx,
                   ggml_view_2d(ctx, x1, x1->ne[0], 1, x1->nb[1], static_cast<size_t>(t - 1) * x1->nb[1]));
  }
  ggml_tensor* h2 = ggml_mul(ctx, ggml_rms_norm(ctx, x1, hp.norm_eps), w.ffn_norm);
  if (w.ffn_norm_scale != nullptr) h2 = ggml_mul(ctx, h2, w.ffn_norm_scale);
  // The fused projection yields 2 * n_ff values per token; swiglu multiplies the SiLU of the first
  // half (gate) by the second half (up), leaving n_ff.
  ggml_tensor* a = ggml_swiglu(ctx, product(ctx, w.ffn_gate_up, h2));
  return ggml_add(ctx, x1, branch(product(ctx, w.ffn_down, a)));
}

}  // namespace

bool kv_init(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv, int32_t head_dim,
             int32_t n_layers, int32_t kv_type) {
  return kv_alloc(kv, backend, n_ctx, n_head_kv, head_dim, n_layers, 1, kv_type, "kv_init", "kv_self_k",
                  "kv_self_v");
}

// One sequence or fewer falls back to the plain cache, whose n_seq is 1.
bool kv_init_batched(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv, int32_t head_dim,
                     int32_t n_layers, int32_t n_seq, int32_t kv_type) {
  if (n_seq <= 1) return kv_init(kv, backend, n_ctx, n_head_kv, head_dim, n_layers, kv_type);
  return kv_alloc(kv, backend, n_ctx, n_head_kv, head_dim, n_layers, n_seq, kv_type, "kv_init_batched",
                  "kv_self_k_batched", "kv_self_v_batched");
}

// Tensor descriptions go with the context, so graphs holding views of this cache must not be used
// afterwards. The cleared pointers make a second call do nothing.
void kv_free(KvCache& kv) {
  if (kv.buffer != nullptr) ggml_backend_buffer_free(kv.buffer);
  if (kv.ctx != nullptr) ggml_free(kv.ctx);
  kv.k = kv.v = nullptr;
  kv.ctx = nullptr;
  kv.buffer = nullptr;
  kv.n_used = 0;
  kv.head = 0;
}

// Rounds up to 1024, 2048 or 4096, then to multiples of 4096, so a growing cache is reallocated
// rarely: 1500 gives 2048 and 5000 gives 8192. The cap wins over the need: 5000 with max 4096
// returns 4096, so the caller has to compare. The 64-bit sum keeps rounding from overflowing near
// the int32 limit.
int32_t kv_grow_size(int32_t needed, int32_t max) {
  if (max < 1) return 0;
  int64_t size = 0;
  if (needed > 4096) {
    size = (static_cast<int64_t>(needed) + 4095) / 4096 * 4096;
  } else {
    size = needed <= 1024 ? 1024 : needed <= 2048 ? 2048 : 4096;
  }
  return static_cast<int32_t>(std::min<int64_t>(size, max));
}

// Row i belongs to the chunk's token i and opens the earlier slots plus its own. With n_past 4,
// two tokens and max_n_kv 8, row 0 opens slots 0 to 4 and row 1 slots 0 to 5. Bad geometry is
// logged and leaves the mask unwritten.
void prefill_mask(ggml_fp16_t* mask, int32_t max_n_kv, int32_t n_tokens, int32_t n_past) {
  if (mask == nullptr || max_n_kv < 1 || n_tokens < 1 || n_past < 0 ||
      static_cast<int64_t>(n_past) + n_tokens > max_n_kv) {
    log_printf(LOG_ERROR, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", max_n_kv,
               n_tokens, n_past);
    return;
  }
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY);
  for (int32_t i = 0; i < n_tokens; ++i) {
    ggml_fp16_t* row = mask + static_cast<size_t>(i) * max_n_kv;
    for (int32_t j = 0; j < max_n_kv; ++j) row[j] = j <= n_past + i ? open : closed;
  }
}

int32_t prefill_chunk_size() {
  std::string text;
  if (!env_str("TRANSCRIBE_PREFILL_CHUNK", text)) return kDefaultPrefillChunk;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // Text without a number, 0, negative values and anything above the maximum fall back to the
  // default with a warning; 40000, for instance, becomes 2048.
  if (end == text.c_str() || value < 1 || value > kMaxPrefillChunk) {
    log_printf(LOG_WARN, "TRANSCRIBE_PREFILL_CHUNK=%s out of range (1..%d) \xE2\x80\x94 using %d",
               text.c_str(), kMaxPrefillChunk, kDefaultPrefillChunk);
    return kDefaultPrefillChunk;
  }
  return static_cast<int32_t>(value);
}

// Can fill one sequence of a batched cache: `seq` and `n_seq` select its region, and n_seq must
// match the cache's own or the offsets land in another layer.
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockWeights& w,
                           const BlockHparams& hp, const KvCache& kv, int32_t layer, int32_t n_tokens,
                           ggml_tensor* mask, ggml_tensor* positions, bool use_flash, bool last_token_only,
                           int32_t seq, int32_t n_seq) {
  BlockCall call = block_call(Variant::Prefill, layer, n_tokens, 0, n_seq < 1 ? 1 : n_seq, mask, positions,
                              nullptr, use_flash);
  call.seq = seq;
  call.last_token_only = last_token_only;
  return block(ctx, graph, x, w, hp, kv, call);
}

ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockWeights& w,
                        const BlockHparams& hp, const KvCache& kv, int32_t layer, int32_t n_kv,
                        ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool use_flash) {
  return block(ctx, graph, x, w, hp, kv,
               block_call(Variant::Step, layer, 1, n_kv, 1, mask, positions, rows, use_flash));
}

// Handles a long prompt piece by piece: n_tokens new rows attend over n_kv slots, including those
// of earlier chunks. prefill_mask produces a fitting mask when its max_n_kv equals n_kv.
ggml_tensor* block_prefill_chunk(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockWeights& w,
                                 const BlockHparams& hp, const KvCache& kv, int32_t layer, int32_t n_tokens,
                                 int32_t n_kv, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows,
                                 bool use_flash) {
  return block(ctx, graph, x, w, hp, kv,
               block_call(Variant::Chunk, layer, n_tokens, n_kv, 1, mask, positions, rows, use_flash));
}

ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockWeights& w,
                                const BlockHparams& hp, const KvCache& kv, int32_t layer, int32_t n_kv,
                                int32_t n_seq, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows,
                                bool use_flash) {
  return block(ctx, graph, x, w, hp, kv,
               block_call(Variant::StepBatched, layer, 1, n_kv, n_seq, mask, positions, rows, use_flash));
}

// The 0 stands for n_kv, which this variant does not read; it attends over its own n_tokens slots.
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                   const BlockWeights& w, const BlockHparams& hp, const KvCache& kv,
                                   int32_t layer, int32_t n_tokens, int32_t n_seq, ggml_tensor* mask,
                                   ggml_tensor* positions, ggml_tensor* rows, bool use_flash) {
  return block(
      ctx, graph, x, w, hp, kv,
      block_call(Variant::PrefillBatched, layer, n_tokens, 0, n_seq, mask, positions, rows, use_flash));
}

}  // namespace transcribe::causal_lm

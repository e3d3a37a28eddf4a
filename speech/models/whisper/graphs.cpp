#include "speech/models/whisper/graphs.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <utility>

#include "ggml-backend.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/head_attention.h"
#include "speech/core/log.h"
#include "speech/core/subnormal_mode.h"
#include "speech/models/whisper/encoder_nodes.h"
#include "speech/models/whisper/fused_step.h"

namespace transcribe::whisper {
namespace {

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  return b ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const WhisperFeedForward& f) {
  x = linear(ctx, x, f.fc1_w, f.fc1_b);
  x = ggml_gelu_erf(ctx, x);
  return linear(ctx, x, f.fc2_w, f.fc2_b);
}

// The encoder's stages as ggml's nodes, or, on a CPU backend, each stage's elementwise work in
// one node (encoder_nodes.h) where its weights have the usual biases.
struct EncoderStages {
  ggml_context* ctx;
  bool cpu_nodes;

  ggml_tensor* norm(ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) const {
    return cpu_nodes && w != nullptr ? layer_norm_node(ctx, x, w, b) : layer_norm(ctx, x, w, b);
  }
  // GELU(y + bias)
  ggml_tensor* bias_gelu(ggml_tensor* y, ggml_tensor* bias) const {
    if (cpu_nodes && bias != nullptr && bias->ne[0] == y->ne[0] && ggml_nelements(bias) == bias->ne[0])
      return bias_gelu_node(ctx, y, bias);
    return ggml_gelu_erf(ctx, bias != nullptr ? ggml_add(ctx, y, bias) : y);
  }
  // residual + (w a + bias)
  ggml_tensor* residual_linear(ggml_tensor* residual, ggml_tensor* a, ggml_tensor* w,
                               ggml_tensor* bias) const {
    if (cpu_nodes && bias != nullptr) return bias_residual_node(ctx, ggml_mul_mat(ctx, w, a), bias, residual);
    return ggml_add(ctx, residual, linear(ctx, a, w, bias));
  }
  // Keys or values (w h + bias) split into heads; laid out head by head for the fused attention,
  // which then reads each head's rows in sequence.
  ggml_tensor* heads(ggml_tensor* h, ggml_tensor* w, ggml_tensor* bias, int32_t d, int32_t n_heads,
                     bool use_flash) const {
    if (cpu_nodes && use_flash) return heads_node(ctx, ggml_mul_mat(ctx, w, h), bias, n_heads);
    ggml_tensor* x = split_heads(ctx, linear(ctx, h, w, bias), d, n_heads);
    return use_flash ? ggml_cont(ctx, x) : x;
  }
};

// 1-D convolution of one sequence by im2col and one product; kernel [K, in, out], input
// [length, in]. The kernel is the product's first operand, so the result [out, OL] holds one
// output frame per row, the encoder's layout, with no transpose (the products' sums are the same
// in either order of the operands). Half-precision kernels get the F32 precision mark.
ggml_tensor* conv1d_frames(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding) {
  const ggml_type col_type = kernel->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  ggml_tensor* cols =
      ggml_im2col(ctx, kernel, x, stride, 0, padding, 0, 1, 0, false, col_type);  // [K*in, OL]
  ggml_tensor* result =
      ggml_mul_mat(ctx, ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]),
                   ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2]));
  ggml_prec_set_acc(result, GGML_PREC_F32);
  return result;  // [out, OL]
}

// Rows [first, first + rows) of layer l of a single-cache tensor, [hd, rows, H]. Within a
// layer the rows lie head by head (head h's `capacity` rows of hd elements, then head
// h + 1's), so the fused attention walks each head's keys and values in sequence: read
// row-major, every head's row one d-wide row apart, the cross attention alone took about
// half a token's time.
ggml_tensor* layer_heads(ggml_context* ctx, ggml_tensor* cache, int32_t d, int32_t n_heads, size_t l,
                         int64_t capacity, int64_t first, int64_t rows) {
  const int32_t hd = d / n_heads;
  const size_t es = ggml_element_size(cache);
  const size_t layer_offset = l * static_cast<size_t>(capacity) * d * es;
  return ggml_view_3d(ctx, cache, hd, rows, n_heads, hd * es, static_cast<size_t>(capacity) * hd * es,
                      layer_offset + static_cast<size_t>(first) * hd * es);
}

ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* who) {
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, nodes, false);
  if (gf == nullptr) log_printf(TRANSCRIBE_LOG_ERROR, "%s: ggml_new_graph_custom failed", who);
  return gf;
}

int32_t cross_rows(const WhisperKvCache& cache, int32_t T) {
  return cache.cross_capacity > 0 ? cache.cross_capacity : T;
}

// Final norm and the tied output head.
ggml_tensor* output_head(ggml_context* ctx, const WhisperWeights& w, ggml_tensor* x,
                         ggml_tensor** before_head) {
  x = layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
  *before_head = tensor_set_name(x, "dec.out_before_head");
  return ggml_mul_mat(ctx, w.token_embd, x);
}

ggml_tensor* log_softmax(ggml_context* ctx, ggml_tensor* logits) {
  return ggml_log(ctx, ggml_soft_max(ctx, logits));
}

// Keys and values an attention reads, split into heads: [hd, rows, H(, B)].
struct AttentionKv {
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
};

// What sets the graph forms apart inside a decoder block: where the attended keys and
// values come from, and how queries are split into heads.
struct DecoderBlockForm {
  // Self-attention keys and values of layer l, given this pass's projections k and v
  // [d, n]; the cached forms write them into the cache first.
  std::function<AttentionKv(size_t l, ggml_tensor* k, ggml_tensor* v)> self_kv;
  // Cross-attention keys and values of layer l.
  std::function<AttentionKv(size_t l)> cross_kv;
  // Queries [d, n] split into heads; the cross attention's may differ (none: the same).
  std::function<ggml_tensor*(ggml_tensor* q)> query_heads;
  std::function<ggml_tensor*(ggml_tensor* q)> cross_query_heads;
  ggml_tensor* self_mask = nullptr;
  ggml_tensor* cross_mask = nullptr;
  bool use_flash = false;
};

// One decoder block: self-attention, cross-attention and feed-forward, each on the
// layer-normed input and added back to it.
ggml_tensor* decoder_block(ggml_context* ctx, const WhisperDecoderLayer& L, size_t l, ggml_tensor* x,
                           int32_t d, int32_t n_heads, const DecoderBlockForm& form) {
  ggml_tensor* h = layer_norm(ctx, x, L.self_attn.norm_w, L.self_attn.norm_b);
  ggml_tensor* q = linear(ctx, h, L.self_attn.q_w, L.self_attn.q_b);
  ggml_tensor* k = linear(ctx, h, L.self_attn.k_w, nullptr);
  ggml_tensor* v = linear(ctx, h, L.self_attn.v_w, L.self_attn.v_b);
  const AttentionKv self = form.self_kv(l, k, v);
  ggml_tensor* a =
      head_attention(ctx, form.query_heads(q), self.k, self.v, form.self_mask, d, n_heads, form.use_flash);
  x = ggml_add(ctx, x, linear(ctx, a, L.self_attn.out_w, L.self_attn.out_b));

  h = layer_norm(ctx, x, L.cross_attn.norm_w, L.cross_attn.norm_b);
  q = linear(ctx, h, L.cross_attn.q_w, L.cross_attn.q_b);
  const AttentionKv cross = form.cross_kv(l);
  ggml_tensor* cross_q = form.cross_query_heads ? form.cross_query_heads(q) : form.query_heads(q);
  a = head_attention(ctx, cross_q, cross.k, cross.v, form.cross_mask, d, n_heads, form.use_flash);
  x = ggml_add(ctx, x, linear(ctx, a, L.cross_attn.out_w, L.cross_attn.out_b));

  h = layer_norm(ctx, x, L.ffn.norm_w, L.ffn.norm_b);
  return ggml_add(ctx, x, feed_forward(ctx, h, L.ffn));
}

// The step forms read the cache's cross rows: layer l's C rows from row l * C.
std::function<AttentionKv(size_t)> cached_cross_kv(ggml_context* ctx, const WhisperKvCache& cache, int32_t d,
                                                   int32_t n_heads, int64_t C) {
  return [=, &cache](size_t l) {
    return AttentionKv{layer_heads(ctx, cache.cross_k, d, n_heads, l, C, 0, C),
                       layer_heads(ctx, cache.cross_v, d, n_heads, l, C, 0, C)};
  };
}

std::function<ggml_tensor*(ggml_tensor*)> heads_of(ggml_context* ctx, int32_t d, int32_t n_heads) {
  return [=](ggml_tensor* q) { return split_heads(ctx, q, d, n_heads); };
}

// Layer l's first `rows` rows of every head of a single-cache tensor, [hd, rows, H], as a
// tensor of the graph's own that lies in the cache's memory rather than as a view of it: a
// view is one more node of the graph, and in a one-token step every node is one more wait of
// all compute threads for each other. Writes through it are read through their own results,
// which orders them in the graph.
ggml_tensor* resident_layer_heads(ggml_context* ctx, ggml_tensor* cache, int32_t d, int32_t n_heads, size_t l,
                                  int64_t capacity, int64_t rows) {
  const int32_t hd = d / n_heads;
  const size_t es = ggml_element_size(cache);
  ggml_tensor* t = ggml_new_tensor_3d(ctx, cache->type, hd, rows, n_heads);
  t->nb[2] = static_cast<size_t>(capacity) * hd * es;
  t->nb[3] = t->nb[2] * n_heads;
  const size_t offset = l * static_cast<size_t>(capacity) * d * es;
  if (ggml_backend_tensor_alloc(cache->buffer, t, static_cast<char*>(cache->data) + offset) !=
      GGML_STATUS_SUCCESS)
    return nullptr;
  return t;
}

// Self-attention rows a step reads and writes, per layer [hd, n_kv, H, B].
struct StepRows {
  std::vector<ggml_tensor*> self_k;
  std::vector<ggml_tensor*> self_v;
};

struct StepShape {
  int32_t batch;  // candidates decoded side by side, each with its own self rows
  int32_t n_kv;   // self rows attended
  int32_t T;
  bool use_flash;
  bool flush_subnormals;
  bool fused = false;  // joined nodes (fused_step.h); one candidate only
};

// One token of each of `batch` candidates at one position: tokens, positions and cache rows
// (one per candidate) and the self mask (one row, the same for all) are inputs, so the graph
// is built once and re-run for every step. The candidates share the cache's cross rows: their
// queries are the rows of one cross attention.
WhisperStepGraph step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                            const WhisperKvCache& cache, const StepRows& rows, const StepShape& shape) {
  WhisperStepGraph g;
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    if (l >= rows.self_k.size() || rows.self_k[l] == nullptr || rows.self_v[l] == nullptr) {
      log_printf(TRANSCRIBE_LOG_ERROR, "whisper step: the cache rows of layer %zu cannot be placed", l);
      return g;
    }
  }
  const int32_t d = hp.dec_d_model;
  const int32_t H = hp.dec_n_heads;
  const int32_t hd = d / H;
  const int32_t B = shape.batch;
  const int64_t C = cross_rows(cache, shape.T);
  const size_t f32 = sizeof(float);
  g.n_kv = shape.n_kv;
  g.batch = B;
  g.token_id = mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.token_id");
  g.pos_id = mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.pos_id");
  g.kv_idx = mark_input(ggml_new_tensor_3d(ctx, GGML_TYPE_I64, 1, 1, B), "step.kv_idx");
  g.self_mask = mark_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, shape.n_kv, 1), "step.mask");
  // In the type the attention reads, so that no layer converts it again for every token.
  if (shape.T < C)
    g.cross_mask = mark_persistent_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, C, B), "step.cross_mask");
  ggml_cgraph* gf = new_graph(ctx, 8192, "whisper step");
  if (gf == nullptr) return WhisperStepGraph{};
  // The cross attention weighs 1500 rows, and subnormal exponentials took a third of its time.
  if (shape.flush_subnormals) subnormals_as_zero_from_here(ctx, gf, g.token_id);

  if (shape.fused) {
    g.fused = new_fused_step_nodes();
    FusedStepBuilder joined(ctx, g.fused);
    ggml_tensor* x = joined.embed(w, g.token_id, g.pos_id);
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
      const WhisperDecoderLayer& L = w.dec_layers[l];
      ggml_tensor* q = joined.norm_qkv(x, g.kv_idx, L.self_attn, rows.self_k[l], rows.self_v[l]);
      q = ggml_view_4d(ctx, q, hd, 1, H, 1, q->nb[1], hd * f32, q->nb[1], 0);
      ggml_tensor* a =
          head_attention(ctx, q, rows.self_k[l], rows.self_v[l], g.self_mask, d, H, shape.use_flash);
      x = joined.linear_residual(a, x, L.self_attn.out_w, L.self_attn.out_b);
      q = joined.norm_linear(x, L.cross_attn.norm_w, L.cross_attn.norm_b, L.cross_attn.q_w, L.cross_attn.q_b,
                             false);
      q = ggml_view_3d(ctx, q, hd, 1, H, q->nb[1], hd * f32, 0);
      a = head_attention(ctx, q, resident_layer_heads(ctx, cache.cross_k, d, H, l, C, C),
                         resident_layer_heads(ctx, cache.cross_v, d, H, l, C, C), g.cross_mask, d, H,
                         shape.use_flash);
      x = joined.linear_residual(a, x, L.cross_attn.out_w, L.cross_attn.out_b);
      ggml_tensor* f = joined.norm_linear(x, L.ffn.norm_w, L.ffn.norm_b, L.ffn.fc1_w, L.ffn.fc1_b, true);
      x = joined.linear_residual(f, x, L.ffn.fc2_w, L.ffn.fc2_b);
    }
    g.logits = tensor_set_name(
        joined.norm_linear(x, w.dec_final_norm_w, w.dec_final_norm_b, w.token_embd, nullptr, false),
        "step.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.logits);
    if (shape.flush_subnormals) subnormals_as_before_from_here(ctx, gf, g.logits);
    g.graph = gf;
    return g;
  }

  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.token_id),
                            ggml_get_rows(ctx, w.dec_pos_emb, g.pos_id));
  DecoderBlockForm form;
  form.self_kv = [&](size_t l, ggml_tensor* k, ggml_tensor* v) {
    // Each candidate's row of every head is scattered by index, so one graph serves every
    // position; the attention reads the rows through the writes.
    return AttentionKv{ggml_set_rows(ctx, rows.self_k[l], ggml_reshape_4d(ctx, k, hd, 1, H, B), g.kv_idx),
                       ggml_set_rows(ctx, rows.self_v[l], ggml_reshape_4d(ctx, v, hd, 1, H, B), g.kv_idx)};
  };
  form.cross_kv = [&](size_t l) {
    return AttentionKv{resident_layer_heads(ctx, cache.cross_k, d, H, l, C, C),
                       resident_layer_heads(ctx, cache.cross_v, d, H, l, C, C)};
  };
  // [d, B] -> [hd, 1, H, B]: one query per candidate over its own rows.
  form.query_heads = [&](ggml_tensor* q) {
    return ggml_view_4d(ctx, q, hd, 1, H, B, q->nb[1], hd * f32, q->nb[1], 0);
  };
  // [d, B] -> [hd, B, H]: the candidates' queries as the rows of one attention.
  form.cross_query_heads = [&](ggml_tensor* q) {
    return ggml_view_3d(ctx, q, hd, B, H, q->nb[1], hd * f32, 0);
  };
  form.self_mask = g.self_mask;
  form.cross_mask = g.cross_mask;
  form.use_flash = shape.use_flash;
  for (size_t l = 0; l < w.dec_layers.size(); ++l) x = decoder_block(ctx, w.dec_layers[l], l, x, d, H, form);
  ggml_tensor* before_head = nullptr;
  g.logits = tensor_set_name(output_head(ctx, w, x, &before_head), "step.logits_raw");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(gf, g.logits);
  if (shape.flush_subnormals) subnormals_as_before_from_here(ctx, gf, g.logits);
  g.graph = gf;
  return g;
}

}  // namespace

WhisperEncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        int32_t n, bool use_flash, bool cpu_nodes) {
  WhisperEncoderGraph g;
  if (ctx == nullptr || n < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
               static_cast<void*>(ctx), n);
    return g;
  }
  if (n % 2 != 0) {
    log_printf(
        TRANSCRIBE_LOG_ERROR,
        "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)", n);
    return g;
  }
  const int32_t T = n / 2;
  if (T > hp.max_source_positions) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", T,
               hp.max_source_positions);
    return g;
  }
  const int32_t d = hp.enc_d_model;
  ggml_cgraph* gf = new_graph(ctx, 8192, "whisper encoder");
  if (gf == nullptr) return g;

  g.mel = mark_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n), "enc.mel.in");
  const EncoderStages stage{ctx, cpu_nodes};
  // The attention's scores spread widely, and subnormal exponentials slowed it.
  if (cpu_nodes) subnormals_as_zero_from_here(ctx, gf, g.mel);
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, g.mel));  // [n, mels]
  x = conv1d_frames(ctx, w.conv0_w, x, 1, 1);                   // [d, n]
  g.conv1_out = tensor_set_name(stage.bias_gelu(x, w.conv0_b), "enc.conv1.out");
  x = ggml_cont(ctx, ggml_transpose(ctx, g.conv1_out));  // [n, d]
  x = conv1d_frames(ctx, w.conv1_w, x, 2, 1);            // [d, T]
  g.conv2_out = tensor_set_name(stage.bias_gelu(x, w.conv1_b), "enc.conv2.out");

  g.pos_emb = tensor_set_name(ggml_view_2d(ctx, w.enc_pos_emb, d, T, w.enc_pos_emb->nb[1], 0), "enc.pos_emb");
  x = tensor_set_name(ggml_add(ctx, g.conv2_out, g.pos_emb), "enc.embed.out");
  g.embed_out = x;

  char name[64];
  for (size_t l = 0; l < w.enc_layers.size(); ++l) {
    const WhisperAttention& attn = w.enc_layers[l].attn;
    const WhisperFeedForward& ffn = w.enc_layers[l].ffn;
    ggml_tensor* h = stage.norm(x, attn.norm_w, attn.norm_b);
    ggml_tensor* q = split_heads(ctx, linear(ctx, h, attn.q_w, attn.q_b), d, hp.enc_n_heads);
    // The fused attention walks every key and value row of a head once per tile of queries;
    // packed head by head those rows are read sequentially instead of one row in every H of
    // the projection. F32 keeps the sums exactly as they are: packed as F16 they would round
    // every key and value.
    ggml_tensor* k = stage.heads(h, attn.k_w, nullptr, d, hp.enc_n_heads, use_flash);
    ggml_tensor* v = stage.heads(h, attn.v_w, attn.v_b, d, hp.enc_n_heads, use_flash);
    ggml_tensor* a = head_attention(ctx, q, k, v, nullptr, d, hp.enc_n_heads, use_flash);
    x = stage.residual_linear(x, a, attn.out_w, attn.out_b);
    h = stage.norm(x, ffn.norm_w, ffn.norm_b);
    x = stage.residual_linear(x, stage.bias_gelu(ggml_mul_mat(ctx, ffn.fc1_w, h), ffn.fc1_b), ffn.fc2_w,
                              ffn.fc2_b);
    std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
    g.blocks.push_back(tensor_set_name(x, name));
  }
  if (!g.blocks.empty()) {
    g.first_block = g.blocks.front();
    g.last_block = g.blocks.back();
  }
  g.output = tensor_set_name(stage.norm(x, w.enc_final_norm_w, w.enc_final_norm_b), "enc.final");
  ggml_set_output(g.output);
  ggml_build_forward_expand(gf, g.output);
  if (cpu_nodes) subnormals_as_before_from_here(ctx, gf, g.output);
  g.graph = gf;
  return g;
}

WhisperDecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        int32_t seq_len, int32_t T, bool use_flash) {
  WhisperDecoderGraph g;
  if (ctx == nullptr || seq_len < 1 || T < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
               static_cast<void*>(ctx), seq_len, T);
    return g;
  }
  if (seq_len > hp.max_target_positions) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
               hp.max_target_positions);
    return g;
  }
  const int32_t d = hp.dec_d_model;
  const int32_t H = hp.dec_n_heads;
  ggml_cgraph* gf = new_graph(ctx, 8192, "whisper decoder");
  if (gf == nullptr) return g;

  g.token_ids = mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, seq_len), "dec.token_ids");
  g.encoder_out = mark_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, T), "dec.encoder_out");
  if (seq_len >= 2)
    g.causal_mask = mark_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, seq_len, seq_len), "dec.causal_mask");

  g.token_emb = tensor_set_name(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
  g.pos_emb =
      tensor_set_name(ggml_view_2d(ctx, w.dec_pos_emb, d, seq_len, w.dec_pos_emb->nb[1], 0), "dec.pos_emb");
  ggml_tensor* x = tensor_set_name(ggml_add(ctx, g.token_emb, g.pos_emb), "dec.embed_sum");
  g.embed_sum = x;

  // Without a cache: keys and values are projected here, the cross ones from the input.
  DecoderBlockForm form;
  form.self_kv = [&](size_t, ggml_tensor* k, ggml_tensor* v) {
    return AttentionKv{split_heads(ctx, k, d, H), split_heads(ctx, v, d, H)};
  };
  form.cross_kv = [&](size_t l) {
    const WhisperDecoderLayer& L = w.dec_layers[l];
    return AttentionKv{
        split_heads(ctx, linear(ctx, g.encoder_out, L.cross_attn.k_w, nullptr), d, H),
        split_heads(ctx, linear(ctx, g.encoder_out, L.cross_attn.v_w, L.cross_attn.v_b), d, H)};
  };
  form.query_heads = heads_of(ctx, d, H);
  form.self_mask = g.causal_mask;
  form.use_flash = use_flash;
  char name[64];
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    x = decoder_block(ctx, w.dec_layers[l], l, x, d, H, form);
    std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
    g.blocks.push_back(tensor_set_name(x, name));
  }
  g.logits_raw = tensor_set_name(output_head(ctx, w, x, &g.out_before_head), "dec.logits_raw");
  ggml_set_output(g.logits_raw);
  g.logits = tensor_set_name(log_softmax(ctx, g.logits_raw), "dec.logits");
  g.output = g.logits;
  ggml_set_output(g.output);
  ggml_build_forward_expand(gf, g.output);
  g.graph = gf;
  return g;
}

WhisperDecoderGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                         const WhisperKvCache& cache, ggml_tensor* encoder_out, int32_t T) {
  WhisperDecoderGraph g;
  if (ctx == nullptr || encoder_out == nullptr || T < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
               static_cast<void*>(ctx), static_cast<void*>(encoder_out), T);
    return g;
  }
  const int32_t d = hp.dec_d_model;
  ggml_cgraph* gf = new_graph(ctx, 4096, "whisper cross_kv");
  if (gf == nullptr) return g;
  g.encoder_out =
      tensor_set_name(ggml_view_2d(ctx, encoder_out, d, T, encoder_out->nb[1], 0), "dec.encoder_out");
  const int64_t C = cross_rows(cache, T);
  const int32_t H = hp.dec_n_heads;
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    const WhisperDecoderLayer& L = w.dec_layers[l];
    ggml_tensor* k = linear(ctx, g.encoder_out, L.cross_attn.k_w, nullptr);
    ggml_tensor* v = linear(ctx, g.encoder_out, L.cross_attn.v_w, L.cross_attn.v_b);
    // Rows 0..T-1 of every head's block; the rest of the capacity stays masked.
    ggml_build_forward_expand(
        gf, ggml_cpy(ctx, split_heads(ctx, k, d, H), layer_heads(ctx, cache.cross_k, d, H, l, C, 0, T)));
    ggml_build_forward_expand(
        gf, ggml_cpy(ctx, split_heads(ctx, v, d, H), layer_heads(ctx, cache.cross_v, d, H, l, C, 0, T)));
  }
  g.graph = gf;
  return g;
}

WhisperDecoderGraph build_decoder_graph_kv(ggml_context* ctx, const WhisperWeights& w,
                                           const WhisperHParams& hp, const WhisperKvCache& cache, int32_t n,
                                           int32_t n_past, int32_t T, int32_t pad_multiple,
                                           DecoderKvFlags flags) {
  WhisperDecoderGraph g;
  if (ctx == nullptr || n < 1 || T < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
               static_cast<void*>(ctx), n, T);
    return g;
  }
  const int32_t n_kv = n_past + n;
  if (n_kv > cache.n_ctx) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
    return g;
  }
  int32_t L_att = n_kv;
  if (pad_multiple >= 2) {
    L_att = ((n_kv + pad_multiple - 1) / pad_multiple) * pad_multiple;
    L_att = std::max(L_att, pad_multiple);
    L_att = std::min(L_att, cache.n_ctx);
  }
  const int32_t d = hp.dec_d_model;
  const int32_t H = hp.dec_n_heads;
  const int32_t C = cross_rows(cache, T);
  const bool keep_taps = n_past == 0;

  g.token_ids = mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.token_ids");
  ggml_tensor* pos_ids = mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.pos_ids");
  if (n >= 2 || L_att > n_kv)
    g.causal_mask = mark_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, L_att, n), "dec.causal_mask");
  if (T < C) g.cross_mask = mark_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, C, n), "dec.cross_mask");

  ggml_tensor* tok = tensor_set_name(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
  ggml_tensor* pos = tensor_set_name(ggml_get_rows(ctx, w.dec_pos_emb, pos_ids), "dec.pos_emb");
  ggml_tensor* x = tensor_set_name(ggml_add(ctx, tok, pos), "dec.embed_sum");
  ggml_cgraph* gf = new_graph(ctx, 8192, "whisper decoder_kv");
  if (gf == nullptr) return g;
  if (keep_taps) {
    g.token_emb = tok;
    g.pos_emb = pos;
    g.embed_sum = x;
  }

  DecoderBlockForm form;
  form.self_kv = [&](size_t l, ggml_tensor* k, ggml_tensor* v) {
    // The cache writes must run before the attention that reads the same rows.
    ggml_build_forward_expand(gf, ggml_cpy(ctx, split_heads(ctx, k, d, H),
                                           layer_heads(ctx, cache.self_k, d, H, l, cache.n_ctx, n_past, n)));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, split_heads(ctx, v, d, H),
                                           layer_heads(ctx, cache.self_v, d, H, l, cache.n_ctx, n_past, n)));
    return AttentionKv{layer_heads(ctx, cache.self_k, d, H, l, cache.n_ctx, 0, L_att),
                       layer_heads(ctx, cache.self_v, d, H, l, cache.n_ctx, 0, L_att)};
  };
  form.cross_kv = cached_cross_kv(ctx, cache, d, H, C);
  form.query_heads = heads_of(ctx, d, H);
  form.self_mask = g.causal_mask;
  form.cross_mask = g.cross_mask;
  form.use_flash = flags.use_flash;
  char name[64];
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    x = decoder_block(ctx, w.dec_layers[l], l, x, d, H, form);
    std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
    tensor_set_name(x, name);
    if (keep_taps) g.blocks.push_back(x);
  }
  ggml_tensor* before_head = nullptr;
  ggml_tensor* logits_raw = tensor_set_name(output_head(ctx, w, x, &before_head), "dec.logits_raw");
  ggml_set_output(logits_raw);
  ggml_tensor* out = logits_raw;
  if (!flags.raw_logits_only) {
    out = tensor_set_name(log_softmax(ctx, logits_raw), "dec.logits");
    ggml_set_output(out);
  }
  if (keep_taps) {
    g.out_before_head = before_head;
    g.logits_raw = logits_raw;
    g.logits = flags.raw_logits_only ? nullptr : out;
  }
  g.output = out;
  ggml_build_forward_expand(gf, out);
  g.graph = gf;
  return g;
}

WhisperStepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  const WhisperKvCache& cache, int32_t max_n_kv, int32_t T, bool use_flash,
                                  bool flush_subnormals, bool fused_nodes) {
  if (ctx == nullptr || max_n_kv < 1 || T < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T);
    return {};
  }
  if (max_n_kv > cache.n_ctx) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
               cache.n_ctx);
    return {};
  }
  StepRows rows;
  const int32_t d = hp.dec_d_model;
  const int32_t H = hp.dec_n_heads;
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    rows.self_k.push_back(resident_layer_heads(ctx, cache.self_k, d, H, l, cache.n_ctx, max_n_kv));
    rows.self_v.push_back(resident_layer_heads(ctx, cache.self_v, d, H, l, cache.n_ctx, max_n_kv));
  }
  return step_graph(ctx, w, hp, cache, rows,
                    StepShape{1, max_n_kv, T, use_flash, flush_subnormals, fused_nodes});
}

WhisperStepGraph build_candidate_step_graph(ggml_context* ctx, const WhisperWeights& w,
                                            const WhisperHParams& hp, const WhisperKvCache& cache,
                                            const WhisperCandidateCache& candidates, int32_t T,
                                            bool flush_subnormals) {
  if (ctx == nullptr || T < 1 || candidates.n_candidates < 1 ||
      candidates.self_k.size() != w.dec_layers.size()) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper candidate step: invalid arg (T_enc=%d, candidates=%d)", T,
               candidates.n_candidates);
    return {};
  }
  const StepRows rows{candidates.self_k, candidates.self_v};
  return step_graph(ctx, w, hp, cache, rows,
                    StepShape{candidates.n_candidates, candidates.n_ctx, T, true, flush_subnormals});
}

ggml_cgraph* build_candidate_fill_graph(ggml_context* ctx, const WhisperHParams& hp,
                                        const WhisperKvCache& cache, const WhisperCandidateCache& candidates,
                                        int32_t n) {
  if (ctx == nullptr || n < 1 || n > candidates.n_ctx || n > cache.n_ctx) return nullptr;
  ggml_cgraph* gf = new_graph(ctx, 4096, "whisper candidate fill");
  if (gf == nullptr) return nullptr;
  const int32_t d = hp.dec_d_model;
  const int32_t H = hp.dec_n_heads;
  for (size_t l = 0; l < candidates.self_k.size(); ++l) {
    for (const auto& [from, to] :
         {std::pair{cache.self_k, candidates.self_k[l]}, std::pair{cache.self_v, candidates.self_v[l]}}) {
      ggml_tensor* prefix = layer_heads(ctx, from, d, H, l, cache.n_ctx, 0, n);
      for (int64_t b = 0; b < to->ne[3]; ++b) {
        ggml_tensor* rows =
            ggml_view_3d(ctx, to, to->ne[0], n, to->ne[2], to->nb[1], to->nb[2], b * to->nb[3]);
        ggml_build_forward_expand(gf, ggml_cpy(ctx, prefix, rows));
      }
    }
  }
  return gf;
}

WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperWeights& w,
                                                 const WhisperHParams& hp, const WhisperKvCache& cache,
                                                 int32_t T, int32_t B) {
  WhisperDecoderGraph g;
  if (ctx == nullptr || T < 1 || B < 1) return g;
  const int32_t d = hp.dec_d_model;
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
  if (gf == nullptr) return g;
  g.encoder_out = mark_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, T, B), "dec.encoder_out");
  ggml_tensor* enc2d = ggml_reshape_2d(ctx, g.encoder_out, d, int64_t{T} * B);
  const size_t es = ggml_element_size(cache.cross_k);
  const int64_t n = int64_t{d} * T * B;
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    const WhisperDecoderLayer& L = w.dec_layers[l];
    ggml_tensor* k = linear(ctx, enc2d, L.cross_attn.k_w, nullptr);
    ggml_tensor* v = linear(ctx, enc2d, L.cross_attn.v_w, L.cross_attn.v_b);
    const size_t offset = static_cast<size_t>(l) * static_cast<size_t>(n) * es;
    ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, n, offset)));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, n, offset)));
  }
  g.graph = gf;
  return g;
}

WhisperStepGraph build_step_graph_batched(ggml_context* ctx, const WhisperWeights& w,
                                          const WhisperHParams& hp, const WhisperKvCache& cache, int32_t n_kv,
                                          int32_t T, int32_t B, bool use_flash) {
  WhisperStepGraph g;
  if (ctx == nullptr || n_kv < 1 || T < 1 || B < 1) return g;
  if (!use_flash) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper step(batched): requires flash path");
    return g;
  }
  const int32_t d = hp.dec_d_model;
  const int32_t H = hp.dec_n_heads;
  const int32_t hd = d / H;
  g.n_kv = n_kv;
  g.batch = B;
  g.token_id = mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.token_ids");
  g.pos_id = mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.pos_ids");
  g.kv_idx = mark_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.kv_idx");
  g.self_mask = mark_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B), "step.self_mask");
  g.cross_mask = mark_persistent_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T, 1, 1, B), "step.cross_mask");
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
  if (gf == nullptr) return WhisperStepGraph{};

  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.token_id),
                            ggml_get_rows(ctx, w.dec_pos_emb, g.pos_id));
  const size_t es = ggml_element_size(cache.self_k);
  const size_t utterance_stride = static_cast<size_t>(cache.n_ctx) * d * es;
  // [hd, rows, H, B] view of a tensor whose utterances are `stride` bytes apart.
  auto batched_heads = [&](ggml_tensor* t, int64_t rows, size_t stride, size_t offset) {
    ggml_tensor* view = ggml_view_4d(ctx, t, hd, H, rows, B, hd * es, d * es, stride, offset);
    return ggml_permute(ctx, view, 0, 2, 1, 3);
  };
  DecoderBlockForm form;
  form.self_kv = [&](size_t l, ggml_tensor* k, ggml_tensor* v) {
    const size_t region_offset = static_cast<size_t>(l) * B * cache.n_ctx * d * es;
    ggml_tensor* k_region =
        ggml_view_3d(ctx, cache.self_k, d, cache.n_ctx, B, d * es, utterance_stride, region_offset);
    ggml_tensor* v_region =
        ggml_view_3d(ctx, cache.self_v, d, cache.n_ctx, B, d * es, utterance_stride, region_offset);
    // Reading through the set_rows results orders the reads after this step's writes.
    ggml_tensor* k_written = ggml_set_rows(ctx, k_region, ggml_reshape_3d(ctx, k, d, 1, B), g.kv_idx);
    ggml_tensor* v_written = ggml_set_rows(ctx, v_region, ggml_reshape_3d(ctx, v, d, 1, B), g.kv_idx);
    return AttentionKv{batched_heads(k_written, n_kv, utterance_stride, 0),
                       batched_heads(v_written, n_kv, utterance_stride, 0)};
  };
  form.cross_kv = [&](size_t l) {
    const size_t offset = static_cast<size_t>(l) * B * T * d * es;
    const size_t stride = static_cast<size_t>(T) * d * es;
    return AttentionKv{batched_heads(cache.cross_k, T, stride, offset),
                       batched_heads(cache.cross_v, T, stride, offset)};
  };
  form.query_heads = [&](ggml_tensor* q) {
    return ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd, H, 1, B), 0, 2, 1, 3);  // [hd, 1, H, B]
  };
  form.self_mask = g.self_mask;
  form.cross_mask = g.cross_mask;
  form.use_flash = true;
  for (size_t l = 0; l < w.dec_layers.size(); ++l) x = decoder_block(ctx, w.dec_layers[l], l, x, d, H, form);
  ggml_tensor* before_head = nullptr;
  g.logits = tensor_set_name(output_head(ctx, w, x, &before_head), "step.logits_raw_b");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(gf, g.logits);
  g.graph = gf;
  return g;
}

}  // namespace transcribe::whisper

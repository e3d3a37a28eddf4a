/*
 * Builds the ggml graph that scores every text slot in one forward pass. Audio and token
 * embeddings are joined into one sequence, audio first, and run through attention and gated
 * feed-forward layers; only the text rows reach the output head. Nothing is computed here:
 * audio_in, text_ids and positions must be filled before the graph runs. The graph field is set
 * last, so it stays null if the build stops early.
 */
#include "speech/core/graph_helpers.h"
#include "speech/core/graph_new.h"
#include "speech/core/log.h"
#include "speech/core/rotary_attention.h"
#include "speech/models/granite_nar/graphs.h"
#include "speech/models/granite_nar/hparams.h"
#include "speech/models/granite_nar/weights.h"

namespace transcribe::granite_nar {
namespace {

constexpr size_t kDecoderNodes = 16384;

ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// Every position sees every other: no mask. Key/value heads are shared by T_h / T_kv query
// heads in a row, which is how the matrix product broadcasts them.
ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* a, const GraniteNarDecoderLayer& l,
                            const GraniteNarHParams& hp, ggml_tensor* positions) {
  const int64_t n = a->ne[1], hd = hp.dec_head_dim;
  ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.q, a), hd, hp.dec_n_heads, n);
  ggml_tensor* k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.k, a), hd, hp.dec_n_kv_heads, n);
  ggml_tensor* v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.v, a), hd, hp.dec_n_kv_heads, n);
  // The rotation comes before the permute, while positions still lie on the third dimension, where
  // ggml's rope expects them. Values are not rotated.
  q = rope_neox(ctx, q, positions, hp.max_position_embeddings, hp.rope_theta);
  k = rope_neox(ctx, k, positions, hp.max_position_embeddings, hp.rope_theta);
  q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));                // [hd, n, T_h]
  k = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));                // [hd, n, T_kv]
  // Values get their positions on the first dimension, because ggml_mul_mat sums over that one and
  // the scores carry the key positions there.
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [n, hd, T_kv]
  // With 8 query heads and 2 key/value heads, query heads 0-3 read key head 0 and 4-7 read key
  // head 1. ggml needs T_h to be a multiple of T_kv.
  ggml_tensor* scores = ggml_mul_mat(ctx, k, q);                       // [n_k, n_q, T_h]
  // attention_multiplier scales the scores before the softmax, in the place where 1/sqrt(head
  // size) usually stands.
  scores = ggml_soft_max_ext(ctx, scores, nullptr, hp.attention_multiplier, 0.0f);
  ggml_tensor* out = ggml_mul_mat(ctx, vt, scores);          // [hd, n_q, T_h]
  // The reshape that joins the heads needs contiguous data, which a permuted view is not.
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));  // [hd, T_h, n]
  return ggml_mul_mat(ctx, l.o, ggml_reshape_2d(ctx, out, hd * hp.dec_n_heads, n));
}

}  // namespace

GraniteNarDecoderOutputs build_decoder_graph(ggml_context* ctx, const GraniteNarWeights& w,
                                             const GraniteNarHParams& hp, int32_t n_audio, int32_t n_text) {
  GraniteNarDecoderOutputs g;
  if (ctx == nullptr || n_audio <= 0 || n_text <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
    return g;
  }
  g.n_audio = n_audio;
  g.n_text = n_text;
  g.n_total = n_audio + n_text;
  const int64_t width = hp.dec_hidden;
  g.audio_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, n_audio);
  tensor_set_name(g.audio_in, "dec.audio_in");
  ggml_set_input(g.audio_in);
  g.text_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_text);
  tensor_set_name(g.text_ids, "dec.text_ids");
  ggml_set_input(g.text_ids);
  g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, g.n_total);
  tensor_set_name(g.positions, "dec.positions");
  ggml_set_input(g.positions);
  ggml_cgraph* graph = new_graph_logged(ctx, kDecoderNodes, "granite_nar", "decoder");
  if (graph == nullptr) return g;

  ggml_tensor* text = ggml_get_rows(ctx, w.token_embd, g.text_ids);
  // ggml_concat needs both inputs in one type, and audio_in is F32.
  if (text->type != GGML_TYPE_F32) text = ggml_cast(ctx, text, GGML_TYPE_F32);
  g.flat_embeds = tensor_set_name(ggml_concat(ctx, g.audio_in, text, 1), "dec.flat_embeds");
  // The multiplier applies to audio rows as well as text rows, while flat_embeds keeps the
  // unscaled values.
  ggml_tensor* x = ggml_scale(ctx, g.flat_embeds, hp.embedding_multiplier);
  const float eps = hp.rms_norm_eps, residual = hp.residual_multiplier;
  for (const GraniteNarDecoderLayer& l : w.dec_layers) {
    ggml_tensor* att = self_attention(ctx, rms(ctx, x, l.norm_attn, eps), l, hp, g.positions);
    x = ggml_add(ctx, x, ggml_scale(ctx, att, residual));
    ggml_tensor* m = rms(ctx, x, l.norm_ffn, eps);
    ggml_tensor* gated =
        ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, l.gate, m)), ggml_mul_mat(ctx, l.up, m));
    x = ggml_add(ctx, x, ggml_scale(ctx, ggml_mul_mat(ctx, l.down, gated), residual));
  }
  ggml_tensor* h = rms(ctx, x, w.output_norm, eps);
  // Skips the audio rows by byte offset: with n_audio 100 and n_text 9 the view covers rows 100 to
  // 108. Taking it before the head spares a vocabulary-wide product for each audio row.
  h = ggml_view_2d(ctx, h, width, n_text, h->nb[1], static_cast<size_t>(n_audio) * h->nb[1]);
  // The token embedding doubles as the output matrix: [T, V] with [T, n_text] gives [V, n_text].
  ggml_tensor* logits = ggml_mul_mat(ctx, w.token_embd, h);
  // A value of zero or below leaves the logits unscaled, which also avoids a division by zero; 1
  // would only add a node that changes nothing.
  if (hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f)
    logits = ggml_scale(ctx, logits, 1.0f / hp.logits_scaling);
  g.text_logits = tensor_set_name(logits, "dec.text_logits");
  ggml_set_output(g.text_logits);
  ggml_build_forward_expand(graph, g.text_logits);
  ggml_build_forward_expand(graph, g.flat_embeds);
  g.graph = graph;
  return g;
}

}  // namespace transcribe::granite_nar

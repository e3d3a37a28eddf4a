// The decoder graphs: the core's causal-LM blocks with the Granite scales (embedding
// multiplier on the input, attention multiplier instead of 1/sqrt(head width), residual
// multiplier on every branch, logits divided by the logits scaling) over the prompt with
// the audio embeddings spliced in, and the one-token steps that read the cache back.
#include <cstdio>

#include "ggml.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/causal_lm_stack.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"
#include "speech/models/granite/graphs.h"

namespace transcribe::granite {
namespace {

constexpr int kPrefillGraphNodes = 16384;
constexpr int kStepGraphNodes = 8192;

causal_lm::BlockHparams block_hparams(const GraniteHParams& hp) {
  causal_lm::BlockHparams b =
      causal_lm::rotary_block(hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim, hp.max_position_embeddings,
                              hp.rms_norm_eps, hp.rope_theta);
  b.attn_scale = hp.attention_multiplier;
  b.residual_scale = hp.residual_multiplier;
  return b;
}

causal_lm::DecoderModel decoder_model(const GraniteWeights& w, const GraniteHParams& hp) {
  causal_lm::DecoderModel m = causal_lm::decoder_model_of(w, block_hparams(hp));
  m.output = head_weight(w);
  m.scale_embeddings = true;
  m.embedding_scale = hp.embedding_multiplier;
  m.logits_scaling = hp.logits_scaling;
  return m;
}

ggml_tensor* final_norm(ggml_context* ctx, ggml_tensor* x, const GraniteWeights& w,
                        const GraniteHParams& hp) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
}

ggml_tensor* head(ggml_context* ctx, ggml_tensor* x, const GraniteWeights& w, const GraniteHParams& hp) {
  ggml_tensor* logits = ggml_mul_mat(ctx, head_weight(w), x);
  return hp.logits_scaling > 0.0f ? ggml_scale(ctx, logits, 1.0f / hp.logits_scaling) : logits;
}

ggml_tensor* embed(ggml_context* ctx, ggml_tensor* x, const GraniteHParams& hp) {
  return ggml_scale(ctx, x, hp.embedding_multiplier);
}

// Rows [first, first + n) of a [width, rows] tensor.
ggml_tensor* rows_of(ggml_context* ctx, ggml_tensor* t, int64_t first, int64_t n) {
  return ggml_view_2d(ctx, t, t->ne[0], n, t->nb[1], static_cast<size_t>(first) * t->nb[1]);
}

// Token rows of the prefix, the audio rows, then the token rows of the suffix.
ggml_tensor* splice(ggml_context* ctx, ggml_tensor* tokens, ggml_tensor* audio, int64_t prefix,
                    int64_t n_audio, int64_t suffix) {
  ggml_tensor* x = nullptr;
  auto append = [&](ggml_tensor* part) { x = x == nullptr ? part : ggml_concat(ctx, x, part, 1); };
  if (prefix > 0) append(rows_of(ctx, tokens, 0, prefix));
  append(audio);
  if (suffix > 0) append(rows_of(ctx, tokens, prefix + n_audio, suffix));
  return ggml_cont(ctx, x);
}

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, const char* name) {
  ggml_tensor* t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
  if (name != nullptr) ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

}  // namespace

GranitePrefillOutputs build_prefill_graph(ggml_context* ctx, const GraniteWeights& w,
                                          const GraniteHParams& hp, const causal_lm::KvCache& kv, int32_t M,
                                          int32_t n_audio, int32_t n_prefix, int32_t n_suffix,
                                          bool use_flash) {
  GranitePrefillOutputs g;
  if (ctx == nullptr || M < 1 || n_audio < 1) {
    log_printf(LOG_ERROR, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", M, n_audio);
    return g;
  }
  if (n_prefix < 0 || n_suffix < 0 || static_cast<int64_t>(n_prefix) + n_audio + n_suffix != M) {
    log_printf(LOG_ERROR, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", n_prefix,
               n_audio, n_suffix, M);
    return g;
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    log_printf(LOG_ERROR, "granite decoder: kv_cache not initialized");
    return g;
  }
  if (kv.n_ctx < M) {
    log_printf(LOG_ERROR, "granite decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", M, kv.n_ctx);
    return g;
  }
  g.input_ids = input(ctx, GGML_TYPE_I32, M, 0, "dec.input_ids");
  g.audio_features = input(ctx, GGML_TYPE_F32, hp.dec_hidden, n_audio, "dec.audio_features");
  g.positions = input(ctx, GGML_TYPE_I32, M, 0, "dec.positions");
  g.attn_mask = input(ctx, GGML_TYPE_F16, M, M, "dec.attn_mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
  if (graph == nullptr) {
    log_printf(LOG_ERROR, "granite decoder: ggml_new_graph_custom failed");
    return g;
  }
  g.token_emb = debug_keep_named(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
  g.audio_injected = debug_keep_named(splice(ctx, g.token_emb, g.audio_features, n_prefix, n_audio, n_suffix),
                                      "dec.audio_injected");
  ggml_tensor* x = embed(ctx, g.audio_injected, hp);

  const causal_lm::BlockHparams bh = block_hparams(hp);
  const int32_t n_layers = hp.dec_n_layers;
  const int32_t mid = n_layers / 2;
  // Only the last position feeds the head; without taps to dump, the last layer's
  // feed-forward runs on that position alone.
  const bool last_only = !debug_dump_enabled();
  for (int32_t l = 0; l < n_layers; ++l) {
    const bool last = l == n_layers - 1;
    x = causal_lm::block_prefill(ctx, graph, x, w.dec_layers[static_cast<size_t>(l)].block(), bh, kv, l, M,
                                 g.attn_mask, g.positions, use_flash, last && last_only, 0, 1);
    if (x == nullptr) return GranitePrefillOutputs{};
    if (l == 0 || l == mid || last) {
      char name[64];
      std::snprintf(name, sizeof name, "dec.block.%d.out", l);
      debug_keep_named(x, name);
      g.block_taps[l == 0 ? 0 : l == mid ? 1 : 2] = x;
      if (last) g.block_taps[2] = x;
    }
  }
  g.out_before_head = debug_keep_named(final_norm(ctx, x, w, hp), "dec.out_before_head");
  ggml_tensor* row = x->ne[1] == 1 ? g.out_before_head : rows_of(ctx, g.out_before_head, M - 1, 1);
  g.logits = ggml_reshape_1d(ctx, head(ctx, row, w, hp), hp.vocab_size);
  debug_keep_named(g.logits, "dec.logits_raw");
  ggml_set_output(g.logits);
  g.logits_tap = g.logits;
  ggml_build_forward_expand(graph, g.logits);
  for (ggml_tensor* t :
       {g.token_emb, g.audio_injected, g.block_taps[0], g.block_taps[1], g.block_taps[2], g.out_before_head})
    if (t != nullptr) ggml_build_forward_expand(graph, t);
  g.graph = graph;
  g.n_prompt = M;
  g.n_audio = n_audio;
  g.n_prefix = n_prefix;
  g.n_suffix = n_suffix;
  return g;
}

GraniteStepOutputs build_step_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                    const causal_lm::KvCache& kv, int32_t max_n_kv, bool use_flash) {
  return causal_lm::build_step_graph(ctx, decoder_model(w, hp), kv, max_n_kv, use_flash, "granite step");
}

GraniteBatchedPrefillOutputs build_prefill_batched_graph(ggml_context* ctx, const GraniteWeights& w,
                                                         const GraniteHParams& hp,
                                                         const causal_lm::KvCache& kv, int32_t M,
                                                         int32_t n_audio_max, int32_t n, bool use_flash) {
  GraniteBatchedPrefillOutputs g;
  if (!use_flash || ctx == nullptr || M < 1 || n_audio_max < 1 || n < 1 || kv.k == nullptr || kv.n_seq != n ||
      kv.n_ctx < M) {
    log_printf(LOG_ERROR, "granite prefill(batched): invalid arg");
    return g;
  }
  return causal_lm::build_batched_prompt_graph(ctx, decoder_model(w, hp), kv, M, n_audio_max, n, use_flash,
                                               {});
}

GraniteBatchedStepOutputs build_step_batched_graph(ggml_context* ctx, const GraniteWeights& w,
                                                   const GraniteHParams& hp, const causal_lm::KvCache& kv,
                                                   int32_t max_n_kv, int32_t n, bool use_flash) {
  GraniteBatchedStepOutputs g;
  if (!use_flash || ctx == nullptr || max_n_kv < 1 || n < 1 || kv.k == nullptr || kv.n_seq != n ||
      kv.n_ctx < max_n_kv) {
    log_printf(LOG_ERROR, "granite step(batched): invalid arg");
    return g;
  }
  return causal_lm::build_batched_step_graph(ctx, decoder_model(w, hp), kv, max_n_kv, n, use_flash, {});
}

}  // namespace transcribe::granite

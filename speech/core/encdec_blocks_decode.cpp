/*
 * Builds the graph that runs n tokens of one utterance through the decoder layers, behind the
 * n_past positions already in the cache. The arguments and the cache's shape are checked before
 * anything is created, and a refusal returns with `graph` still null. After that the inputs, the
 * embedding, the layers, the final norm and the head are chained, ending either in
 * log-probabilities or in raw logits plus an argmax. Nothing is computed here: token ids,
 * positions and the mask are inputs to be filled once the graph has been allocated.
 */
#include "speech/core/encdec_blocks_decode.h"

#include <cstdio>

#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"
#include "speech/core/subnormal_mode.h"

namespace transcribe::rotary_encdec {
namespace {

constexpr size_t kDecoderGraphNodes = 8192;

// The first pass's tap of a block output; with no filter every block is named on every pass.
void tap_block(RotaryDecoderGraph& g, ggml_tensor* x, int l, int n_layers, bool record, BlockTapFilter taps) {
  char name[64];
  std::snprintf(name, sizeof name, "dec.block.%d.out", l);
  if (taps == nullptr) {
    tensor_set_name(x, name);
    if (!record) return;
    g.blocks.push_back(x);
    debug_keep_tensor(x);
    return;
  }
  // A recorded pass pushes each block, selected or not, so g.blocks[l] stays the output of layer
  // l; the filter only decides which ones are named and kept.
  if (!record) return;
  g.blocks.push_back(x);
  if (!taps(l, n_layers)) return;
  tensor_set_name(x, name);
  debug_keep_tensor(x);
}

}  // namespace

RotaryDecoderGraph build_rotary_decoder_graph(ggml_context* ctx, const RotaryDecoder& decoder,
                                              const KvCache& cache, int32_t n_tokens, int32_t n_past,
                                              int32_t T_enc, bool want_argmax, BlockTapFilter taps) {
  RotaryDecoderGraph g;
  const char* family = decoder.family;
  if (ctx == nullptr || n_tokens < 1 || T_enc < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", family,
               static_cast<void*>(ctx), n_tokens, T_enc);
    return g;
  }
  const int32_t n_kv = n_past + n_tokens;
  if (n_past < 0 || n_kv > cache.n_ctx) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: n_kv=%d exceeds n_ctx=%d", family, n_kv, cache.n_ctx);
    return g;
  }
  // Cross rows are found with the cache's own T_enc as the stride, so a different frame count
  // would read from the wrong layer or head, not merely see fewer frames.
  if (cache.kv_self_k == nullptr || cache.T_enc != T_enc || cache.n_batch != 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: cache holds T_enc=%d for %d utterances, not %d", family,
               cache.T_enc, cache.n_batch, T_enc);
    return g;
  }
  const bool record = n_past == 0;
  g.token_ids = named_input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.token_ids");
  g.pos_ids = named_input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.pos_ids");
  ggml_tensor* mask16 = nullptr;
  // A single token comes after all the positions it attends to, so it needs no mask. From two
  // tokens on, the mask is filled as F32 and cast to F16, the type the attention takes.
  if (n_tokens >= 2) {
    g.causal_mask = named_input(ctx, GGML_TYPE_F32, n_kv, n_tokens, 1, 1, "dec.causal_mask");
    mask16 = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  g.graph = ggml_new_graph_custom(ctx, kDecoderGraphNodes, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: ggml_new_graph_custom failed", family);
    return g;
  }
  // One flag guards both ends, the switch ahead of the embedding and the return after the argmax,
  // so neither is added without the other.
  const bool flush = decoder.flush_subnormals && n_tokens == 1 && want_argmax;
  if (flush) subnormals_as_zero_from_here(ctx, g.graph, g.token_ids);
  ggml_tensor* emb = tensor_set_name(ggml_get_rows(ctx, decoder.token_embd, g.token_ids), "dec.token_emb");
  // Scaling by 1 leaves the values as they are but makes a second tensor, so naming it does not
  // overwrite "dec.token_emb".
  ggml_tensor* x = tensor_set_name(ggml_scale(ctx, emb, 1.0f), "dec.embed_sum");
  if (record) {
    g.token_emb = emb;
    g.embed_sum = x;
    debug_keep_tensor(emb);
    debug_keep_tensor(x);
  }
  DecoderStep step;
  step.write = SelfWrite::kCopyAtPast;
  step.n_tokens = n_tokens;
  step.n_past = n_past;
  step.n_kv = n_kv;
  step.T_cross = T_enc;
  step.positions = g.pos_ids;
  step.self_mask = mask16;
  const std::vector<DecoderLayerWeights>& layers = *decoder.layers;
  const int n_layers = static_cast<int>(layers.size());
  for (int l = 0; l < n_layers; ++l) {
    x = decoder_layer(ctx, g.graph, x, layers[static_cast<size_t>(l)], l, cache, decoder.shape,
                      decoder.rotary, decoder.ffn_dim, step);
    tap_block(g, x, l, n_layers, record, taps);
  }
  ggml_tensor* before =
      tensor_set_name(layer_norm(ctx, x, decoder.final_norm, nullptr), "dec.out_before_head");
  ggml_tensor* logits = tensor_set_name(mul_mat_marked(ctx, decoder.head, before), "dec.logits_raw");
  if (record) {
    g.out_before_head = before;
    g.logits_raw = logits;
    debug_keep_tensor(before);
    debug_keep_tensor(logits);
  }
  if (!want_argmax) {
    g.output = tensor_set_name(ggml_log(ctx, ggml_soft_max(ctx, logits)), "dec.logits");
    if (record) {
      g.logits = g.output;
      debug_keep_tensor(g.output);
    }
    ggml_set_output(g.output);
    ggml_build_forward_expand(g.graph, g.output);
    return g;
  }
  g.output = logits;
  ggml_set_output(g.output);
  ggml_tensor* last = logits;
  // Only the last token's row decides the next token: with 4 tokens the view skips 3 rows of
  // logits.
  if (n_tokens >= 2)
    last = ggml_cont(ctx, ggml_view_1d(ctx, logits, logits->ne[0], (n_tokens - 1) * logits->nb[1]));
  g.argmax = tensor_set_name(ggml_argmax(ctx, ggml_reshape_2d(ctx, last, logits->ne[0], 1)), "dec.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.output);
  ggml_build_forward_expand(g.graph, g.argmax);
  if (flush) subnormals_as_before_from_here(ctx, g.graph, g.argmax);
  return g;
}

}  // namespace transcribe::rotary_encdec

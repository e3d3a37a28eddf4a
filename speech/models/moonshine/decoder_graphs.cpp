// The Moonshine decoder graphs over the session's key/value cache: cross keys and values,
// the n-token decoder, the reusable one-token step and its batched form.
#include <cstdio>

#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"
#include "speech/models/moonshine/graphs.h"

namespace transcribe::moonshine {
namespace {

// Builds the graphs that run the Moonshine decoder against a cache the caller owns. The cross
// graph comes first: it takes the encoder output and targets the cache's cross keys and values,
// which the decoder graphs then use for the same encoder length. The general decoder graph takes a
// run of tokens at a given past length, while the step graph takes one token and can be computed
// again with new inputs. Most builders configure the shared rotary code; the single step is
// assembled here layer by layer.
constexpr size_t kCrossGraphNodes = 4096;
constexpr size_t kCrossBatchedGraphNodes = 8192;
constexpr size_t kDecoderGraphNodes = 8192;

// Final norm and logits by the transposed token embedding: [V, n].
ggml_tensor* head(ggml_context* ctx, const MoonshineWeights& w, ggml_tensor* x, ggml_tensor** before_head) {
  // The norm is given no bias tensor.
  ggml_tensor* y = layer_norm(ctx, x, w.dec_final_norm, nullptr);
  // Lets a caller see the normalized states that feed the logits; null skips it.
  if (before_head != nullptr) *before_head = y;
  return mul_mat_marked(ctx, w.token_embd, y);
}

}  // namespace

MoonshineCrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w,
                                           const MoonshineHParams& hp, const MoonshineKvCache& cache,
                                           int32_t T_enc) {
  // Only head_dim is taken from the attention description, so the flag passed to decoder_attention
  // selects no attention path here. The 1 is the batch size.
  return rotary_encdec::build_cross_kv_graph(ctx, w.decoder, hp.dec_d_model,
                                             decoder_attention(hp, true).head_dim, cache, T_enc, 1,
                                             "dec.encoder_out", kCrossGraphNodes, kFamily);
}

MoonshineCrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                   const MoonshineHParams& hp, const MoonshineKvCache& cache,
                                                   int32_t T_max, int32_t B) {
  // Same construction with B utterances padded to T_max and a larger node budget.
  return rotary_encdec::build_cross_kv_graph(ctx, w.decoder, hp.dec_d_model,
                                             decoder_attention(hp, true).head_dim, cache, T_max, B,
                                             "dec.encoder_out", kCrossBatchedGraphNodes, nullptr);
}

MoonshineDecoderGraph build_decoder_kv_graph(ggml_context* ctx, const MoonshineWeights& w,
                                             const MoonshineHParams& hp, const MoonshineKvCache& cache,
                                             int32_t n_tokens, int32_t n_past, int32_t T_enc,
                                             bool argmax_in_graph, bool use_flash, bool flush_subnormals) {
  // Members are filled by position, so the order must follow the struct. The token embedding
  // appears twice because it serves both as input lookup and as output projection.
  const rotary_encdec::RotaryDecoder decoder{
      w.token_embd,       &w.decoder,     w.dec_final_norm, w.token_embd,    decoder_attention(hp, use_flash),
      decoder_rotary(hp), hp.dec_ffn_dim, kFamily,          flush_subnormals};
  return rotary_encdec::build_rotary_decoder_graph(ctx, decoder, cache, n_tokens, n_past, T_enc,
                                                   argmax_in_graph, nullptr);
}

// Sizes are fixed by max_n_kv and T_enc, while the token, its position, its cache row and the mask
// are inputs. One built graph can therefore serve successive tokens: the caller refills the four
// inputs and computes again. Each failed check returns a result whose graph is null.
MoonshineStepGraph build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                    const MoonshineKvCache& cache, int32_t max_n_kv, int32_t T_enc,
                                    bool use_flash) {
  MoonshineStepGraph g;
  if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return g;
  }
  // The self-attention window can't be longer than the rows the cache holds.
  if (max_n_kv > cache.n_ctx) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
               cache.n_ctx);
    return g;
  }
  // The cross part of the cache belongs to one encoder length, so a cache set up for another
  // length or for a batch is refused rather than read with the wrong shape.
  if (cache.kv_self_k == nullptr || cache.T_enc != T_enc || cache.n_batch != 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine step: cache holds T_enc=%d for %d utterances, not %d",
               cache.T_enc, cache.n_batch, T_enc);
    return g;
  }
  g.max_n_kv = max_n_kv;
  g.token_id = named_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.token_id");
  g.pos_id = named_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.pos_id");
  g.kv_idx = named_input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
  // Since the window always spans max_n_kv rows, the mask has to hide those that hold no token
  // yet. After 5 tokens in a window of 64, the next step may see 6 rows and the other 58 must be
  // masked.
  g.mask = named_input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
  // Created before the layers because decoder_layer receives the graph as well as the context. The
  // last argument asks for no gradients.
  g.graph = ggml_new_graph_custom(ctx, kDecoderGraphNodes, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine step: ggml_new_graph_custom failed");
    return g;
  }
  rotary_encdec::DecoderStep step;
  // The target row is read from kv_idx when the graph runs; an offset fixed at build time would
  // tie the graph to a single position.
  step.write = rotary_encdec::SelfWrite::kScatter;
  step.n_kv = max_n_kv;
  step.T_cross = T_enc;
  step.positions = g.pos_id;
  step.rows = g.kv_idx;
  step.self_mask = g.mask;
  const rotary_encdec::AttentionShape shape = decoder_attention(hp, use_flash);
  const rotary_encdec::Rotary rotary = decoder_rotary(hp);
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.token_id);
  // The index selects the layer's part of the cache, so it must match the layer's place in the
  // weights.
  for (size_t l = 0; l < w.decoder.size(); ++l)
    x = rotary_encdec::decoder_layer(ctx, g.graph, x, w.decoder[l], static_cast<int>(l), cache, shape, rotary,
                                     hp.dec_ffn_dim, step);
  // Picking the best token inside the graph means one integer is read back per step instead of a
  // full row of logits.
  g.argmax = tensor_set_name(ggml_argmax(ctx, head(ctx, w, x, nullptr)), "step.argmax");
  // Marks the tensor as a result so the allocator won't reuse its memory before the caller reads
  // it.
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

MoonshineBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                   const MoonshineHParams& hp, const MoonshineKvCache& cache,
                                                   int32_t max_n_kv, int32_t T_max, int32_t B,
                                                   bool use_flash) {
  // The trailing flush_subnormals member is left out and takes its default.
  const rotary_encdec::RotaryDecoder decoder{
      w.token_embd,       &w.decoder,     w.dec_final_norm, w.token_embd, decoder_attention(hp, true),
      decoder_rotary(hp), hp.dec_ffn_dim, kFamily};
  return rotary_encdec::build_rotary_batched_step(ctx, decoder, cache, max_n_kv, T_max, B, use_flash);
}

}  // namespace transcribe::moonshine

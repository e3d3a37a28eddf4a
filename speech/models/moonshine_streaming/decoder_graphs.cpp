// The streaming Moonshine decoder graphs: cross keys and values (whole, batched, and the
// stream's project-then-commit pair), the n-token decoder and the batched step.
#include <cstdio>

#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"
#include "speech/models/moonshine_streaming/graphs.h"

namespace transcribe::moonshine_streaming {
namespace {

// Node capacities fixed when a graph is created; ggml does not grow a graph, so a builder that
// adds more operations per layer must stay within them.
constexpr size_t kCrossGraphNodes = 4096;
constexpr size_t kBatchedGraphNodes = 8192;

}  // namespace

// Projects and stores the cross keys and values of one utterance in a single graph, hence the
// batch size of 1. Only head_dim is taken from the attention shape, so the flash argument given
// here does not select an attention path.
MoonshineStreamingCrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                    const MoonshineStreamingHParams& hp,
                                                    const MoonshineStreamingKvCache& cache, int32_t T_enc) {
  return rotary_encdec::build_cross_kv_graph(ctx, w.decoder, hp.dec_d_model,
                                             decoder_attention(hp, true).head_dim, cache, T_enc, 1,
                                             "dec.encoder_in_adapted", kCrossGraphNodes, kFamily);
}

// Same shared builder as the single form, but the input has a third dimension of B utterances,
// each T_max frames long. It also takes the larger node capacity and passes null in place of the
// family name.
MoonshineStreamingCrossKvGraph build_cross_kv_batched_graph(ggml_context* ctx,
                                                            const MoonshineStreamingWeights& w,
                                                            const MoonshineStreamingHParams& hp,
                                                            const MoonshineStreamingKvCache& cache,
                                                            int32_t T_max, int32_t B) {
  return rotary_encdec::build_cross_kv_graph(ctx, w.decoder, hp.dec_d_model,
                                             decoder_attention(hp, true).head_dim, cache, T_max, B,
                                             "dec.encoder_out", kBatchedGraphNodes, nullptr);
}

// First half of the streaming pair: computes keys and values for n_frames new frames and leaves
// the cache untouched. A frame's projection does not depend on its neighbours, so earlier results
// stay valid as the stream grows and only new frames need projecting. The results have one column
// per frame, the layout the commit graph takes for all T_enc frames.
MoonshineStreamingCrossKvProjGraph build_cross_kv_proj_graph(ggml_context* ctx,
                                                             const MoonshineStreamingWeights& w,
                                                             const MoonshineStreamingHParams& hp,
                                                             int32_t n_frames) {
  MoonshineStreamingCrossKvProjGraph g;
  if (ctx == nullptr || n_frames < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
               static_cast<void*>(ctx), n_frames);
    return g;
  }
  g.input = named_input(ctx, GGML_TYPE_F32, hp.dec_d_model, n_frames, 1, 1, "dec.encoder_in_adapted.proj");
  g.graph = ggml_new_graph_custom(ctx, kCrossGraphNodes, false);
  // The input is already set at this point, so a caller must test graph, not input, to detect
  // failure.
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
    return g;
  }
  char name[64];
  for (size_t l = 0; l < w.decoder.size(); ++l) {
    ggml_tensor* k = mul_mat_marked(ctx, w.decoder[l].cross_k, g.input);
    ggml_tensor* v = mul_mat_marked(ctx, w.decoder[l].cross_v, g.input);
    std::snprintf(name, sizeof name, "xkv.proj.k.%zu", l);
    tensor_set_name(k, name);
    std::snprintf(name, sizeof name, "xkv.proj.v.%zu", l);
    tensor_set_name(v, name);
    // Marked as outputs so the allocator does not reuse their memory for later layers; without
    // this the values could be overwritten before they are read back.
    ggml_set_output(k);
    ggml_set_output(v);
    ggml_build_forward_expand(g.graph, k);
    ggml_build_forward_expand(g.graph, v);
    // Pushed in layer order, so index l here matches index l of the commit graph's inputs.
    g.keys.push_back(k);
    g.values.push_back(v);
  }
  return g;
}

// Second half of the pair: takes already projected keys and values as inputs and writes them,
// split into heads, into the cross cache. No weights are needed, so the layer count comes from the
// hyperparameters. The caller has to fill every layer's two inputs before computing.
MoonshineStreamingCrossKvCommitGraph build_cross_kv_commit_graph(ggml_context* ctx,
                                                                 const MoonshineStreamingHParams& hp,
                                                                 const MoonshineStreamingKvCache& cache,
                                                                 int32_t T_enc) {
  MoonshineStreamingCrossKvCommitGraph g;
  const bool have_cache = cache.kv_cross_k != nullptr && cache.kv_cross_v != nullptr;
  if (ctx == nullptr || T_enc < 1 || !have_cache) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
               static_cast<void*>(ctx), T_enc, have_cache ? "ok" : "null");
    return g;
  }
  // The cache must already be laid out for exactly this length and one utterance. With a cache
  // made for 8 frames, a commit of 10 is refused here, so a growing stream has to resize its cache
  // before it commits.
  if (cache.T_enc != T_enc || cache.n_batch != 1) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "moonshine_streaming cross_kv_commit: cache holds T_enc=%d for %d utterances, not %d",
               cache.T_enc, cache.n_batch, T_enc);
    return g;
  }
  // Created before the loop because store_cross_heads adds its operations directly to this graph.
  g.graph = ggml_new_graph_custom(ctx, kCrossGraphNodes, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
    return g;
  }
  const int64_t D = hp.dec_d_model;
  const int head_dim = decoder_attention(hp, true).head_dim;
  char name[64];
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    std::snprintf(name, sizeof name, "xkv.commit.k_in.%d", l);
    ggml_tensor* k = named_input(ctx, GGML_TYPE_F32, D, T_enc, 1, 1, name);
    std::snprintf(name, sizeof name, "xkv.commit.v_in.%d", l);
    ggml_tensor* v = named_input(ctx, GGML_TYPE_F32, D, T_enc, 1, 1, name);
    // Keys and values go to separate cache tensors under the same layer index, which is how the
    // decoder's cross attention finds them again.
    rotary_encdec::store_cross_heads(ctx, g.graph, k, cache.kv_cross_k, l, head_dim);
    rotary_encdec::store_cross_heads(ctx, g.graph, v, cache.kv_cross_v, l, head_dim);
    g.keys.push_back(k);
    g.values.push_back(v);
  }
  return g;
}

// Decodes n_tokens at once after n_past cached ones, so one builder serves both a prompt and a
// single-token step. The decoder record points at w.decoder instead of copying it, so the weights
// must outlive the call.
MoonshineStreamingDecoderGraph build_decoder_kv_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                      const MoonshineStreamingHParams& hp,
                                                      const MoonshineStreamingKvCache& cache,
                                                      int32_t n_tokens, int32_t n_past, int32_t T_enc,
                                                      bool want_argmax, bool use_flash,
                                                      bool flush_subnormals) {
  const rotary_encdec::RotaryDecoder decoder{
      w.token_embd,       &w.decoder,     w.dec_final_norm, w.lm_head,       decoder_attention(hp, use_flash),
      decoder_rotary(hp), hp.dec_ffn_dim, kFamily,          flush_subnormals};
  return rotary_encdec::build_rotary_decoder_graph(ctx, decoder, cache, n_tokens, n_past, T_enc, want_argmax,
                                                   dump_layer_selected);
}

// Advances B utterances by one step over a shared cache. Here use_flash reaches the builder as its
// own argument, while the shape in the record is made with flash on; a change to flash handling
// has to consider both.
MoonshineStreamingStepBatchedGraph build_step_batched_graph(
    ggml_context* ctx, const MoonshineStreamingWeights& w, const MoonshineStreamingHParams& hp,
    const MoonshineStreamingKvCache& cache, int32_t n_kv, int32_t T_cross, int32_t B, bool use_flash) {
  const rotary_encdec::RotaryDecoder decoder{
      w.token_embd,       &w.decoder,     w.dec_final_norm, w.lm_head, decoder_attention(hp, true),
      decoder_rotary(hp), hp.dec_ffn_dim, kFamily};
  return rotary_encdec::build_rotary_batched_step(ctx, decoder, cache, n_kv, T_cross, B, use_flash);
}

}  // namespace transcribe::moonshine_streaming

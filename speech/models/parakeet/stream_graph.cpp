// The encoder graph of one chunk of cache-aware streaming.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "speech/core/block_support.h"
#include "speech/core/conformer.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"
#include "speech/models/parakeet/encoder_graph.h"

namespace transcribe::parakeet {
namespace {

// Node capacity of the graph, fixed when it is created. ggml aborts if expansion runs past it, so
// any operations added per layer must still fit for the deepest model.
constexpr int kGraphNodes = 8192;

// Creates a float tensor for the caller to fill. The input flag makes the graph allocator give it
// its own storage; ne0 is the fastest-varying dimension.
ggml_tensor* named_input(ggml_context* ctx, int64_t ne0, int64_t ne1, const char* name) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Creates a per-layer destination tensor. The output flag keeps the allocator from reusing its
// memory, so it can still be read after the graph has run. The pattern must hold exactly one
// integer conversion, for the layer number.
ggml_tensor* named_output(ggml_context* ctx, int64_t ne0, int64_t ne1, const char* pattern, int layer) {
  char name[64];
  std::snprintf(name, sizeof name, pattern, layer);
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
  ggml_set_name(t, name);
  ggml_set_output(t);
  return t;
}

}  // namespace

// Builds the graph in ctx without computing anything. Failures return an object in which no graph
// was set, so callers should test graph before using the other fields: a failed pre-encode, for
// instance, still leaves mel filled in.
ParakeetEncoderGraph build_parakeet_stream_encoder_graph(ggml_context* ctx, const ParakeetWeights& w,
                                                         const ParakeetHparams& hp,
                                                         int32_t n_mel_chunk_frames, int32_t drop_extra,
                                                         StreamCacheIO& caches, int kv_type,
                                                         const char* backend_name, bool speaker_masks) {
  ParakeetEncoderGraph g;
  const bool direct_pw = use_direct_conv_pw(backend_name != nullptr ? backend_name : "");
  const bool direct_dw = env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
  const bool metal = backend_name != nullptr &&
                     (std::strstr(backend_name, "Metal") != nullptr || std::strstr(backend_name, "metal"));
  // Same switches as the line for the layers, but with a different fallback: without an override,
  // Metal gets direct depthwise convolution in the layers and not in the subsampling stage.
  const bool direct_dw_pre = env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", !metal);
  bool flash = true;
  bool unused = true;
  apply_flash_env(flash, unused);

  if (ctx == nullptr || n_mel_chunk_frames < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
               static_cast<void*>(ctx), n_mel_chunk_frames);
    return g;
  }
  if (hp.subsampling_factor != 8) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
               hp.subsampling_factor);
    return g;
  }
  if (hp.att_context_style != AttContextStyle::chunked_limited) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
    return g;
  }
  const size_t n_layers = w.layers.size();
  // Only the vector sizes are checked. The code below dereferences channel_in[0] and every time_in
  // entry, so those tensors must exist already.
  if (caches.channel_in.size() != n_layers || caches.time_in.size() != n_layers) {
    log_printf(
        TRANSCRIBE_LOG_ERROR,
        "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
        "time=%zu)",
        hp.n_layers, caches.channel_in.size(), caches.time_in.size());
    return g;
  }
  if (hp.num_mels < 1 || hp.num_mels % 8 != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d",
               hp.num_mels, hp.subsampling_factor);
    return g;
  }
  g.mel = named_input(ctx, n_mel_chunk_frames, hp.num_mels, "stream.mel.in");
  PreEncodeOptions pre;
  pre.direct_pw = direct_pw;
  pre.direct_dw_layers = direct_dw;
  pre.direct_dw_pre_encode = direct_dw_pre;
  pre.causal = true;
  ggml_tensor* x = conformer_pre_encode(ctx, w.pre_encode,
                                        ggml_reshape_4d(ctx, g.mel, n_mel_chunk_frames, hp.num_mels, 1, 1),
                                        pre, "stream.enc.pre_encode", "parakeet stream", nullptr);
  if (x == nullptr) return g;
  // Kept before scaling and before frames are dropped, so it can hold more frames than the layers
  // process.
  g.pre_encode_out = x;
  const int64_t D = hp.d_model;
  if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(D)));
  const int64_t t_pre = x->ne[1];
  // Removes the leading frames by starting the view drop_extra rows in. With t_pre = 6 and
  // drop_extra = 2, the view begins at byte 2 * nb[1] and keeps 4 frames. Dropping all of them is
  // an error, since no frame would be left to encode.
  if (drop_extra > 0) {
    if (drop_extra >= t_pre) {
      log_printf(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld",
                 drop_extra, static_cast<long long>(t_pre));
      return ParakeetEncoderGraph{};
    }
    x = ggml_cont(ctx, ggml_view_3d(ctx, x, D, t_pre - drop_extra, 1, x->nb[1], x->nb[2],
                                    static_cast<size_t>(drop_extra) * x->nb[1]));
  }
  // Frame count after the drop. The masks, position length and prompt input below are sized from
  // this value, not from t_pre.
  const int64_t T = x->ne[1];
  if (hp.has_spk_kernels()) {
    // A multitalker chunk conditions the kernels on one speaker's activity and the others'.
    if (speaker_masks) {
      g.spk_mask = named_input(ctx, 1, T, "stream.spk_mask.in");
      g.bg_mask = named_input(ctx, 1, T, "stream.bg_mask.in");
    }
    x = apply_speaker_kernels(ctx, x, w.speaker_kernels, true, g.spk_mask, g.bg_mask);
  }

  // Layer 0's cache length stands for all layers: one mask and one position length are shared, so
  // every layer's cache must be equally long.
  const int64_t t_cache = caches.channel_in[0]->ne[1];
  // Chooses between caching keys and values and caching channel activations. The choice covers the
  // whole graph: a single missing k or v tensor, or debug dumping, puts every layer on the channel
  // form.
  bool kv_form = !debug_dump_enabled() && caches.k_in.size() == n_layers && caches.v_in.size() == n_layers;
  for (size_t l = 0; kv_form && l < n_layers; ++l)
    kv_form = caches.k_in[l] != nullptr && caches.v_in[l] != nullptr;
  // One entry per relative offset between T queries and t_cache + T keys. With t_cache = 70 and T
  // = 2, offsets run from -1 to 71, which makes 73 = 70 + 4 - 1.
  const int64_t pos_len = t_cache + 2 * T - 1;
  // Ready-made position projections are used only if their length matches and every layer has one.
  // In that case pos_emb is not created, so the caller must not try to fill it.
  bool memo = caches.pos_proj_len == pos_len && caches.pos_proj.size() == n_layers;
  for (size_t l = 0; memo && l < n_layers; ++l) memo = caches.pos_proj[l] != nullptr;
  if (!memo) g.pos_emb = named_input(ctx, D, pos_len, "stream.pos_emb.in");
  // Keys run along the first dimension, cached ones included, and queries along the second: 72 by
  // 2 for the example above.
  g.chunk_mask = named_input(ctx, T + t_cache, T, "stream.attn.chunked_mask.in");
  g.chunk_mask_used = true;
  // Must exist before the layers are built, because their config carries it as cache_graph. The
  // cache outputs are not expanded in this function, so their writes have to enter the graph
  // through that pointer.
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
    return ParakeetEncoderGraph{};
  }

  ConformerConfig cfg = layer_config(hp, kv_type, flash, direct_pw, direct_dw);
  cfg.att_style = 1;
  cfg.style_mask = g.chunk_mask;
  cfg.cache_graph = g.graph;

  // Clears pointers left from an earlier chunk's graph. The form not chosen stays null, which
  // shows the caller which outputs to carry to the next chunk.
  caches.time_out.assign(n_layers, nullptr);
  caches.channel_out.assign(n_layers, nullptr);
  caches.k_out.assign(n_layers, nullptr);
  caches.v_out.assign(n_layers, nullptr);
  for (size_t l = 0; l < n_layers; ++l) {
    const int layer = static_cast<int>(l);
    ggml_tensor* time_in = caches.time_in[l];
    caches.time_out[l] = named_output(ctx, time_in->ne[0], time_in->ne[1], "stream.cache_tm_out.%d", layer);
    ConformerConfig lc = cfg;
    lc.time_cache_in = ggml_reshape_3d(ctx, time_in, time_in->ne[0], time_in->ne[1], 1);
    lc.time_cache_out = caches.time_out[l];
    lc.channel_cache_in = caches.channel_in[l];
    if (memo) lc.pos_proj = caches.pos_proj[l];
    if (kv_form) {
      caches.k_out[l] = named_output(ctx, D, t_cache, "stream.cache_k_out.%d", layer);
      caches.v_out[l] = named_output(ctx, D, t_cache, "stream.cache_v_out.%d", layer);
      lc.k_cache_in = caches.k_in[l];
      lc.v_cache_in = caches.v_in[l];
      lc.k_cache_out = caches.k_out[l];
      lc.v_cache_out = caches.v_out[l];
    } else {
      caches.channel_out[l] = named_output(ctx, D, t_cache, "stream.cache_ch_out.%d", layer);
      lc.channel_cache_out = caches.channel_out[l];
    }
    x = conformer_block(ctx, x, g.pos_emb, w.layers[l].block, lc, nullptr);
    if (x == nullptr) return ParakeetEncoderGraph{};
    g.layer_outputs.push_back(x);
  }
  g.enc_final = tensor_set_name(x, "enc.final");
  g.output = x;
  // The encoder result is marked as an output too, so it stays readable beside the prompted one.
  // Joining along dimension 0 gives D + num_prompts features per frame, the input width of
  // prompt_w0; the second layer returns to D.
  if (hp.has_prompts()) {
    ggml_set_output(g.enc_final);
    g.prompt_one_hot = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_prompts, T, 1, 1);
    if (g.prompt_one_hot == nullptr) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "parakeet streaming encoder: failed to allocate prompt.one_hot.in tensor");
      return ParakeetEncoderGraph{};
    }
    ggml_set_name(g.prompt_one_hot, "prompt.one_hot.in");
    ggml_set_input(g.prompt_one_hot);
    ggml_tensor* joined = ggml_concat(ctx, g.enc_final, g.prompt_one_hot, 0);
    ggml_tensor* h = ggml_relu(ctx, linear(ctx, joined, w.prompt_w0, w.prompt_b0, false));
    g.prompt_out = tensor_set_name(linear(ctx, h, w.prompt_w2, w.prompt_b2, false), "enc.prompted");
    g.output = g.prompt_out;
  }
  ggml_set_output(g.output);
  ggml_build_forward_expand(g.graph, g.output);
  if (hp.has_prompts()) ggml_build_forward_expand(g.graph, g.enc_final);
  return g;
}

}  // namespace transcribe::parakeet

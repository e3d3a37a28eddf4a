#include "speech/models/canary_qwen/decoder_graphs.h"

#include <cstdio>

#include "ggml.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/causal_lm_stack.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"

namespace transcribe::canary_qwen {
namespace {

causal_lm::DecoderModel decoder_model(const CanaryQwenWeights& w, const CanaryQwenHParams& hp) {
  return causal_lm::decoder_model_of(w, block_hparams(hp));
}

}  // namespace

CanaryQwenPrefillGraph build_prefill_graph(ggml_context* ctx, const CanaryQwenWeights& w,
                                           const CanaryQwenHParams& hp, const causal_lm::KvCache& kv,
                                           int32_t T_prompt, int32_t T_audio, int32_t prefix, int32_t suffix,
                                           bool use_flash, bool last_only) {
  CanaryQwenPrefillGraph g;
  if (!causal_lm::spliced_prompt_fits("canary_qwen", ctx, kv, T_prompt, T_audio, prefix, suffix)) return g;
  const int64_t H = hp.hidden_size;
  g.input_ids = named_input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.input_ids");
  if (T_audio >= 1) g.audio_in = named_input(ctx, GGML_TYPE_F32, H, T_audio, 1, 1, "dec.audio_in");
  g.positions = named_input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.positions");
  g.attn_mask = named_input(ctx, GGML_TYPE_F16, T_prompt, T_prompt, 1, 1, "dec.attn_mask");
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_ids);  // [H, T_prompt]
  if (T_audio >= 1) {
    ggml_tensor* spliced = g.audio_in;
    if (prefix >= 1) spliced = ggml_concat(ctx, ggml_view_2d(ctx, x, H, prefix, x->nb[1], 0), spliced, 1);
    if (suffix >= 1) {
      ggml_tensor* tail =
          ggml_view_2d(ctx, x, H, suffix, x->nb[1], static_cast<size_t>(prefix + T_audio) * x->nb[1]);
      spliced = ggml_concat(ctx, spliced, tail, 1);
    }
    x = spliced;
  }
  g.audio_injected = debug_keep_named(x, "dec.audio_injected");

  const causal_lm::BlockHparams bhp = block_hparams(hp);
  const int32_t n_layers = static_cast<int32_t>(w.dec_layers.size());
  char name[64];
  for (int32_t l = 0; l < n_layers; ++l) {
    const bool last_row = last_only && l == n_layers - 1;
    x = causal_lm::block_prefill(ctx, g.graph, x, w.dec_layers[static_cast<size_t>(l)].block(), bhp, kv, l,
                                 T_prompt, g.attn_mask, g.positions, use_flash, last_row, 0, 1);
    if (x == nullptr) return CanaryQwenPrefillGraph{};
    if (l == 0) {
      g.block0_out = debug_keep_named(x, "dec.block.0.out");
    } else if (l == n_layers / 2) {
      std::snprintf(name, sizeof name, "dec.block.%d.out", l);
      g.mid_out = debug_keep_named(x, name);
    } else if (l == n_layers - 1) {
      std::snprintf(name, sizeof name, "dec.block.%d.out", l);
      g.last_out = debug_keep_named(x, name);
    }
  }
  ggml_tensor* normed = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
  g.out_before_head = debug_keep_named(normed, "dec.out_before_head");
  // Without the last-row shortcut (dumping, or no layers) the head reads the last position.
  g.logits = causal_lm::last_row_logits(ctx, normed, w.token_embd);
  debug_keep_named(g.logits, "dec.logits_raw.gen0");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  for (ggml_tensor* t : {g.audio_injected, g.block0_out, g.mid_out, g.last_out, g.out_before_head}) {
    if (t != nullptr) ggml_build_forward_expand(g.graph, t);
  }
  g.T_prompt = T_prompt;
  g.T_audio = T_audio;
  g.prefix = prefix;
  g.suffix = suffix;
  return g;
}

CanaryQwenStepGraph build_step_graph(ggml_context* ctx, const CanaryQwenWeights& w,
                                     const CanaryQwenHParams& hp, const causal_lm::KvCache& kv,
                                     int32_t max_n_kv, bool use_flash) {
  return causal_lm::build_step_graph(ctx, decoder_model(w, hp), kv, max_n_kv, use_flash, "canary_qwen step");
}

CanaryQwenPrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                          const CanaryQwenHParams& hp,
                                                          const causal_lm::KvCache& kv_batched, int32_t T,
                                                          int32_t T_audio_max, int32_t n_batch,
                                                          bool use_flash) {
  return causal_lm::checked_batched_prompt_graph(ctx, decoder_model(w, hp), kv_batched, T, T_audio_max,
                                                 n_batch, use_flash, "canary_qwen prefill(batched)", {});
}

CanaryQwenStepGraphBatched build_step_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                    const CanaryQwenHParams& hp,
                                                    const causal_lm::KvCache& kv_batched, int32_t max_n_kv,
                                                    int32_t n_batch, bool use_flash) {
  return causal_lm::checked_batched_step_graph(ctx, decoder_model(w, hp), kv_batched, max_n_kv, n_batch,
                                               use_flash, "canary_qwen step(batched)", {});
}

}  // namespace transcribe::canary_qwen

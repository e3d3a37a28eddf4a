#include "speech/models/funasr_nano/decoder_graphs.h"

#include <cstdio>

#include "ggml.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/causal_lm_stack.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"

namespace transcribe::funasr_nano {
namespace {

causal_lm::DecoderModel decoder_model(const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp) {
  return causal_lm::decoder_model_of(w, block_hparams(hp));
}

ggml_tensor* output_norm(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                         ggml_tensor* x) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
}

}  // namespace

FunAsrNanoPrefillGraph build_prefill_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                           const FunAsrNanoHParams& hp, const causal_lm::KvCache& kv,
                                           int32_t T_prompt, int32_t T_audio, int32_t prefix_len,
                                           int32_t suffix_len, PrefillOptions options) {
  FunAsrNanoPrefillGraph g;
  if (!causal_lm::spliced_prompt_fits("funasr_nano", ctx, kv, T_prompt, T_audio, prefix_len, suffix_len))
    return g;
  const int64_t H = hp.hidden_size;
  g.input_ids = named_input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.input_ids");
  if (T_audio > 0) g.audio_in = named_input(ctx, GGML_TYPE_F32, H, T_audio, 1, 1, "dec.audio_in");
  g.positions = named_input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.positions");
  g.attn_mask = named_input(ctx, GGML_TYPE_F16, T_prompt, T_prompt, 1, 1, "dec.attn_mask");
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, g.input_ids);  // [H, T_prompt]
  g.token_emb = debug_keep_named(emb, "dec.token_emb");
  ggml_tensor* x = emb;
  if (T_audio > 0) {
    ggml_tensor* spliced = g.audio_in;
    if (prefix_len >= 1)
      spliced =
          ggml_concat(ctx, ggml_cont(ctx, ggml_view_2d(ctx, emb, H, prefix_len, emb->nb[1], 0)), spliced, 1);
    if (suffix_len >= 1) {
      ggml_tensor* tail = ggml_view_2d(ctx, emb, H, suffix_len, emb->nb[1],
                                       static_cast<size_t>(prefix_len + T_audio) * emb->nb[1]);
      spliced = ggml_concat(ctx, spliced, tail, 1);
    }
    x = spliced;
  } else {
    x = ggml_view_2d(ctx, emb, H, T_prompt, emb->nb[1], 0);
  }
  g.inputs_embeds = debug_keep_named(x, "dec.inputs_embeds.with_audio");

  const causal_lm::BlockHparams bhp = block_hparams(hp);
  const int32_t n_layers = static_cast<int32_t>(w.dec_layers.size());
  char name[64];
  for (int32_t l = 0; l < n_layers; ++l) {
    const bool last_row = options.last_row_only && l == n_layers - 1;
    x = causal_lm::block_prefill(ctx, g.graph, x, w.dec_layers[static_cast<size_t>(l)].block(), bhp, kv, l,
                                 T_prompt, g.attn_mask, g.positions, options.flash, last_row, 0, 1);
    if (x == nullptr) return FunAsrNanoPrefillGraph{};
    if (l == 0) {
      g.block0_out = debug_keep_named(x, "dec.block.0.out");
    } else if (l == n_layers - 1) {
      std::snprintf(name, sizeof name, "dec.block.%d.out", l);
      g.last_out = debug_keep_named(x, name);
    }
  }
  ggml_tensor* normed = output_norm(ctx, w, hp, x);
  g.out_before_head = debug_keep_named(normed, "dec.out_before_head");
  g.logits = causal_lm::last_row_logits(ctx, normed, w.token_embd);
  debug_keep_named(g.logits, "dec.logits_raw.prefill");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  for (ggml_tensor* t : {g.token_emb, g.inputs_embeds, g.block0_out, g.last_out, g.out_before_head}) {
    if (t != nullptr) ggml_build_forward_expand(g.graph, t);
  }
  g.T_prompt = T_prompt;
  g.T_audio = T_audio;
  g.prefix_len = prefix_len;
  g.suffix_len = suffix_len;
  return g;
}

FunAsrNanoStepGraph build_step_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                     const FunAsrNanoHParams& hp, const causal_lm::KvCache& kv, int32_t n_kv,
                                     bool flash) {
  return causal_lm::build_step_graph(ctx, decoder_model(w, hp), kv, n_kv, flash, "funasr_nano step");
}

FunAsrNanoPrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                          const FunAsrNanoHParams& hp,
                                                          const causal_lm::KvCache& kv_batched, int32_t T,
                                                          int32_t n_audio, int32_t B, bool flash) {
  return causal_lm::checked_batched_prompt_graph(ctx, decoder_model(w, hp), kv_batched, T, n_audio, B, flash,
                                                 "funasr_nano prefill(batched)", {});
}

FunAsrNanoStepGraphBatched build_step_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                    const FunAsrNanoHParams& hp,
                                                    const causal_lm::KvCache& kv_batched, int32_t n_kv,
                                                    int32_t B, bool flash) {
  return causal_lm::checked_batched_step_graph(ctx, decoder_model(w, hp), kv_batched, n_kv, B, flash,
                                               "funasr_nano step(batched)", {});
}

}  // namespace transcribe::funasr_nano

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
#include "speech/core/graph_new.h"
#include "speech/core/log.h"
#include "speech/core/spliced_prefill.h"
#include "speech/models/granite/graphs.h"

namespace transcribe::granite {
namespace {

// Four builders describe decoder graphs in ggml without computing them: prefill and step, each for
// one prompt or for a batch. They take their settings from decoder_model, so the steps read the KV
// cache with the same rotary and scale parameters the prefill used to write it. The single-prompt
// prefill is assembled here block by block, with debug taps, while the other three hand the
// settings to the core's builders. The caller must run a prefill before any step on the same
// cache.
constexpr int kPrefillGraphNodes = 16384;

// Starts from the core's plain rotary block and overrides its two scales. A model with other head
// counts or norms needs no change here, as those come from the hyperparameters.
causal_lm::BlockHparams block_hparams(const GraniteHParams& hp) {
  causal_lm::BlockHparams b =
      causal_lm::rotary_block(hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim, hp.max_position_embeddings,
                              hp.rms_norm_eps, hp.rope_theta);
  b.attn_scale = hp.attention_multiplier;
  b.residual_scale = hp.residual_multiplier;
  return b;
}

// The embedding multiplier is stored here for the builders that live in the core.
// build_prefill_graph applies the same multiplier by its own ggml_scale, so a change to embedding
// scaling has to be made in both places.
causal_lm::DecoderModel decoder_model(const GraniteWeights& w, const GraniteHParams& hp) {
  causal_lm::DecoderModel m = causal_lm::decoder_model_of(w, block_hparams(hp));
  m.output = head_weight(w);
  m.scale_embeddings = true;
  m.embedding_scale = hp.embedding_multiplier;
  m.logits_scaling = hp.logits_scaling;
  return m;
}

}  // namespace

GranitePrefillOutputs build_prefill_graph(ggml_context* ctx, const GraniteWeights& w,
                                          const GraniteHParams& hp, const causal_lm::KvCache& kv, int32_t M,
                                          int32_t n_audio, int32_t n_prefix, int32_t n_suffix,
                                          bool use_flash) {
  GranitePrefillOutputs g;
  // Counts that do not fit the prompt or the cache end the build before any tensor is created, and
  // g goes back as it was constructed.
  if (!causal_lm::spliced_prompt_fits(
          ctx, kv, M, n_audio, n_prefix, n_suffix,
          {.family = "granite", .audio_required = true, .audio_count = "n_audio", .terse_sum = true}))
    return g;
  using causal_lm::graph_input;
  g.input_ids = graph_input(ctx, GGML_TYPE_I32, "dec.input_ids", M);
  g.audio_features = graph_input(ctx, GGML_TYPE_F32, "dec.audio_features", hp.dec_hidden, n_audio);
  g.positions = graph_input(ctx, GGML_TYPE_I32, "dec.positions", M);
  g.attn_mask = graph_input(ctx, GGML_TYPE_F16, "dec.attn_mask", M, M);
  ggml_cgraph* graph = new_graph_logged(ctx, kPrefillGraphNodes, "granite", "decoder");
  if (graph == nullptr) return g;
  const causal_lm::DecoderModel dm = decoder_model(w, hp);
  g.token_emb = debug_keep_named(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
  g.audio_injected = debug_keep_named(
      causal_lm::splice_audio_rows(ctx, g.token_emb, g.audio_features, n_prefix, n_audio, n_suffix),
      "dec.audio_injected");
  // Scaling comes after the splice so that audio rows get the multiplier as well as text rows. The
  // two taps above therefore hold unscaled values.
  ggml_tensor* x = ggml_scale(ctx, g.audio_injected, hp.embedding_multiplier);

  const int32_t n_layers = hp.dec_n_layers;
  // Picks the middle tap: with 40 layers, blocks 0, 20 and 39 are kept.
  const int32_t mid = n_layers / 2;
  // Only the last position feeds the head; without taps to dump, the last layer's
  // feed-forward runs on that position alone.
  const bool last_only = !debug_dump_enabled();
  for (int32_t l = 0; l < n_layers; ++l) {
    const bool last = l == n_layers - 1;
    x = causal_lm::block_prefill(ctx, graph, x, w.dec_layers[static_cast<size_t>(l)].block(), dm.block, kv, l,
                                 M, g.attn_mask, g.positions, use_flash, last && last_only, 0, 1);
    // A failed block gives back a fresh struct, not the partly filled g, so no half-built graph
    // reaches the caller.
    if (x == nullptr) return GranitePrefillOutputs{};
    if (l == 0 || l == mid || last) {
      char name[64];
      std::snprintf(name, sizeof name, "dec.block.%d.out", l);
      debug_keep_named(x, name);
      g.block_taps[l == 0 ? 0 : l == mid ? 1 : 2] = x;
      // Covers the case where the last block is also the first or the middle one. With two layers,
      // block 1 fills slots 1 and 2; with one layer, block 0 fills slots 0 and 2, and slot 1 is
      // never assigned.
      if (last) g.block_taps[2] = x;
    }
  }
  g.out_before_head = debug_keep_named(causal_lm::final_norm(ctx, dm, x), "dec.out_before_head");
  ggml_tensor* row = g.out_before_head;
  // With dumping on, x still holds M rows, so the view starts (M-1) rows in: for M = 5 it skips
  // four rows. With dumping off the last block has already left one row and no view is needed.
  if (row->ne[1] > 1)
    row = ggml_view_2d(ctx, row, row->ne[0], 1, row->nb[1], static_cast<size_t>(row->ne[1] - 1) * row->nb[1]);
  g.logits = ggml_reshape_1d(ctx, causal_lm::head(ctx, dm, row), hp.vocab_size);
  debug_keep_named(g.logits, "dec.logits_raw");
  ggml_set_output(g.logits);
  g.logits_tap = g.logits;
  ggml_build_forward_expand(graph, g.logits);
  // Nodes already reached through the logits are not added again, so this only makes sure that the
  // taps belong to the graph. The null test is for the slot that a one-layer model leaves
  // unassigned.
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

// max_n_kv is passed through as the bound on cache positions; the shape of the one-token graph is
// decided in the core.
GraniteStepOutputs build_step_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                    const causal_lm::KvCache& kv, int32_t max_n_kv, bool use_flash) {
  return causal_lm::build_step_graph(ctx, decoder_model(w, hp), kv, max_n_kv, use_flash, "granite step");
}

// No splice or scaling is written out here: the embedding multiplier reaches the core through
// decoder_model. n is the number of prompts, and n_audio_max is one audio size for the whole
// batch.
GraniteBatchedPrefillOutputs build_prefill_batched_graph(ggml_context* ctx, const GraniteWeights& w,
                                                         const GraniteHParams& hp,
                                                         const causal_lm::KvCache& kv, int32_t M,
                                                         int32_t n_audio_max, int32_t n, bool use_flash) {
  return causal_lm::checked_batched_prompt_graph(ctx, decoder_model(w, hp), kv, M, n_audio_max, n, use_flash,
                                                 "granite prefill(batched)", {});
}

// Has to be given the same n as the batched prefill whose cache it continues.
GraniteBatchedStepOutputs build_step_batched_graph(ggml_context* ctx, const GraniteWeights& w,
                                                   const GraniteHParams& hp, const causal_lm::KvCache& kv,
                                                   int32_t max_n_kv, int32_t n, bool use_flash) {
  return causal_lm::checked_batched_step_graph(ctx, decoder_model(w, hp), kv, max_n_kv, n, use_flash,
                                               "granite step(batched)", {});
}

}  // namespace transcribe::granite

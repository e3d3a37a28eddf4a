/*
 * Builds the prompt's graph in one go: checks the geometry, creates the inputs, puts the audio
 * rows in place of their placeholders, runs the layers, then the norm and the head. A refusal
 * returns an empty SplicedPrefillGraph, so a caller can test `graph`. Rows are dimension 1
 * throughout, which the views, the concatenation and the last-row cut rely on.
 */
#include "speech/core/spliced_prefill.h"

#include <string>

#include "ggml.h"
#include "speech/core/causal_lm_stack.h"
#include "speech/core/debug_dump.h"
#include "speech/core/log.h"

namespace transcribe::causal_lm {
namespace {

constexpr int kPrefillGraphNodes = 16384;

// Rows [first, first + n) of a [width, rows] tensor.
ggml_tensor* rows_of(ggml_context* ctx, ggml_tensor* t, int64_t first, int64_t n) {
  return ggml_view_2d(ctx, t, t->ne[0], n, t->nb[1], static_cast<size_t>(first) * t->nb[1]);
}

// The tap a layer's output fills, if any: the first, the middle one when asked, the last.
ggml_tensor** layer_tap(SplicedPrefillGraph& g, int32_t layer, int32_t n_layers, bool middle) {
  // The first match wins, so a layer fills at most one tap. With 2 layers and `middle` set, layer
  // 1 equals 2 / 2 and fills mid_out, leaving last_out null; a single layer fills block0_out
  // alone.
  if (layer == 0) return &g.block0_out;
  if (middle && layer == n_layers / 2) return &g.mid_out;
  if (layer == n_layers - 1) return &g.last_out;
  return nullptr;
}

}  // namespace

bool spliced_prompt_fits(ggml_context* ctx, const KvCache& kv, int32_t T_prompt, int32_t T_audio,
                         int32_t prefix, int32_t suffix, const SplicedPrefillNames& names) {
  const char* family = names.family;
  if (ctx == nullptr || T_prompt < 1 || T_audio < (names.audio_required ? 1 : 0)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: invalid arg (T_prompt=%d, %s=%d)", family, T_prompt,
               names.audio_count, T_audio);
    return false;
  }
  // The signs are checked apart from the sum, as 6 + 5 - 1 would also give 10. Adding in 64 bits
  // keeps large counts from wrapping round to T_prompt.
  if (prefix < 0 || suffix < 0 || static_cast<int64_t>(prefix) + T_audio + suffix != T_prompt) {
    if (names.terse_sum)
      log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: prefix(%d)+%s(%d)+suffix(%d) != T_prompt(%d)", family,
                 prefix, names.audio_count, T_audio, suffix, T_prompt);
    else
      log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: prefix_len(%d) + %s(%d) + suffix_len(%d) != T_prompt(%d)",
                 family, prefix, names.audio_count, T_audio, suffix, T_prompt);
    return false;
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: kv_cache not initialized", family);
    return false;
  }
  if (kv.n_ctx < T_prompt) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", family, T_prompt,
               kv.n_ctx);
    return false;
  }
  return true;
}

ggml_tensor* splice_audio_rows(ggml_context* ctx, ggml_tensor* tokens, ggml_tensor* audio, int64_t prefix,
                               int64_t n_audio, int64_t suffix) {
  ggml_tensor* x = nullptr;
  auto append = [&](ggml_tensor* part) { x = x == nullptr ? part : ggml_concat(ctx, x, part, 1); };
  if (prefix > 0) append(rows_of(ctx, tokens, 0, prefix));
  if (n_audio > 0) append(audio);
  // `tokens` still holds the placeholder rows, so the suffix starts past them: with prefix 3, 5
  // audio rows and suffix 2, token rows 0 to 2 and 8 to 9 are taken.
  if (suffix > 0) append(rows_of(ctx, tokens, prefix + n_audio, suffix));
  // At least one count must be above zero, or x is still null here; build_spliced_prefill ensures
  // it by requiring T_prompt >= 1.
  return ggml_cont(ctx, x);
}

SplicedPrefillGraph build_spliced_prefill(ggml_context* ctx, const DecoderModel& m, const KvCache& kv,
                                          int32_t T_prompt, int32_t T_audio, int32_t prefix, int32_t suffix,
                                          bool use_flash, bool last_only, const SplicedPrefillNames& names) {
  SplicedPrefillGraph g;
  if (!spliced_prompt_fits(ctx, kv, T_prompt, T_audio, prefix, suffix, names)) return g;
  g.input_ids = graph_input(ctx, GGML_TYPE_I32, "dec.input_ids", T_prompt);
  if (T_audio >= 1) g.audio_in = graph_input(ctx, GGML_TYPE_F32, names.audio, m.token_embd->ne[0], T_audio);
  g.positions = graph_input(ctx, GGML_TYPE_I32, "dec.positions", T_prompt);
  g.attn_mask = graph_input(ctx, GGML_TYPE_F16, "dec.attn_mask", T_prompt, T_prompt);
  g.graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: ggml_new_graph_custom failed", names.family);
    return SplicedPrefillGraph{};
  }
  ggml_tensor* tokens = ggml_get_rows(ctx, m.token_embd, g.input_ids);  // [H, T_prompt]
  if (names.token_rows) g.token_emb = debug_keep_named(tokens, "dec.token_emb");
  ggml_tensor* x = splice_audio_rows(ctx, tokens, g.audio_in, prefix, T_audio, suffix);
  // Tapped before the scale: with scale_embeddings the first layer reads these rows times
  // embedding_scale.
  g.audio_injected = debug_keep_named(x, names.spliced);
  // The embedding scale applies to the audio rows as well: they stand in the token rows' place.
  if (m.scale_embeddings) x = ggml_scale(ctx, x, m.embedding_scale);

  const int32_t n_layers = static_cast<int32_t>(m.layers.size());
  for (int32_t l = 0; l < n_layers; ++l) {
    const bool last = l == n_layers - 1;
    // Only the last layer may be cut to one row, since the rows of an earlier layer all feed the
    // next layer's attention.
    x = block_prefill(ctx, g.graph, x, m.layers[static_cast<size_t>(l)].block(), m.block, kv, l, T_prompt,
                      g.attn_mask, g.positions, use_flash, last && last_only, 0, 1);
    if (x == nullptr) return SplicedPrefillGraph{};
    if (ggml_tensor** tap = layer_tap(g, l, n_layers, names.middle_layer)) {
      const std::string name = "dec.block." + std::to_string(l) + ".out";
      *tap = debug_keep_named(x, name.c_str());
    }
  }
  g.out_before_head = debug_keep_named(final_norm(ctx, m, x), "dec.out_before_head");
  // Without the last-row shortcut (dumping, or no layers) the head reads the last row alone.
  ggml_tensor* row = g.out_before_head;
  // Of 10 rows the view takes row 9, and the copy gives the head a tensor of its own; a single row
  // is already the last one.
  if (row->ne[1] > 1) row = ggml_cont(ctx, rows_of(ctx, row, row->ne[1] - 1, 1));
  g.logits = debug_keep_named(ggml_reshape_1d(ctx, head(ctx, m, row), m.output->ne[1]), names.logits);
  // Marked as an output so that the allocator does not reuse its memory before the caller reads
  // it.
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  // Nodes already reached from the logits are not added twice; this brings in the taps that
  // nothing else reads.
  for (ggml_tensor* t :
       {g.token_emb, g.audio_injected, g.block0_out, g.mid_out, g.last_out, g.out_before_head})
    if (t != nullptr) ggml_build_forward_expand(g.graph, t);
  g.T_prompt = T_prompt;
  g.T_audio = T_audio;
  g.prefix = prefix;
  g.suffix = suffix;
  return g;
}

}  // namespace transcribe::causal_lm

// The decoder graphs: the core's causal-LM blocks over the spliced prompt embeddings (the
// audio embeddings replace the placeholder rows), the pre-head RMS norm and the head.
#include "ggml.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/causal_lm_stack.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/graph_new.h"
#include "speech/core/log.h"
#include "speech/models/voxtral/graphs.h"

namespace transcribe::voxtral {
namespace {

// Node capacity of the chunk graph, fixed when the graph is created. A chunk that needs more nodes
// than this cannot be built.
constexpr int kPrefillGraphNodes = 16384;

// Adapts the voxtral weights and hyperparameters to the form the core's builders take. All the
// builders below go through it, so prefill and step graphs share the same block settings, and the
// output head is set in one place.
causal_lm::DecoderModel decoder_model(const VoxtralWeights& w, const VoxtralHParams& hp) {
  causal_lm::DecoderModel m = causal_lm::decoder_model_of(w, causal_lm::rotary_block_of(hp));
  m.output = w.output;
  return m;
}

}  // namespace

// Covers the whole prompt of T_prompt rows in a single graph, whereas build_prefill_chunk_graph
// handles one slice of it at a time. The options at the end adjust the core builder's checks and
// messages for this family.
VoxtralPrefillGraph build_prefill_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                        const causal_lm::KvCache& kv, int32_t T_prompt, int32_t T_enc,
                                        int32_t prefix, int32_t suffix, bool use_flash, bool last_only) {
  return causal_lm::build_spliced_prefill(ctx, decoder_model(w, hp), kv, T_prompt, T_enc, prefix, suffix,
                                          use_flash, last_only,
                                          {.family = "voxtral",
                                           .middle_layer = true,
                                           .audio_required = true,
                                           .audio_count = "T_enc",
                                           .terse_sum = true});
}

// Builds the graph for one slice of the prompt, laid out as prefix text, audio, then suffix text.
// Any of the three parts may be empty, so a slice can be all text or all audio. A failed check
// logs the reason and returns a default-constructed result, so callers have to test the result
// before using it.
VoxtralChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const VoxtralWeights& w,
                                            const VoxtralHParams& hp, const causal_lm::KvCache& kv,
                                            int32_t T_chunk, int32_t max_n_kv, int32_t n_prefix,
                                            int32_t n_audio, int32_t n_suffix, bool use_flash, bool is_last) {
  VoxtralChunkGraph g;
  if (ctx == nullptr || T_chunk < 1 || max_n_kv < T_chunk) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", T_chunk,
               max_n_kv);
    return g;
  }
  // The sum is taken in 64 bits, as three large int32 counts could overflow and match by accident.
  // For T_chunk 16, segments of 4, 10 and 2 pass, while 4, 10 and 3 are refused.
  if (n_prefix < 0 || n_audio < 0 || n_suffix < 0 ||
      static_cast<int64_t>(n_prefix) + n_audio + n_suffix != T_chunk) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral decoder: chunk segments %d+%d+%d != T_chunk(%d)", n_prefix,
               n_audio, n_suffix, T_chunk);
    return g;
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral decoder: kv_cache not initialized");
    return g;
  }
  // The attention mask below spans max_n_kv cache positions, so the cache must have at least that
  // many.
  if (kv.n_ctx < max_n_kv) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
               kv.n_ctx);
    return g;
  }
  using causal_lm::graph_input;
  ggml_tensor* ids = nullptr;
  // The ids cover all T_chunk rows, audio positions included, so callers still fill the whole
  // tensor. An all-audio chunk has no ids input and g.input_ids stays null.
  if (n_prefix + n_suffix >= 1) ids = graph_input(ctx, GGML_TYPE_I32, "dec.chunk.input_ids", T_chunk);
  // Null for a chunk without audio, so callers must check g.enc_out before uploading embeddings.
  ggml_tensor* enc =
      n_audio >= 1 ? graph_input(ctx, GGML_TYPE_F32, "dec.chunk.enc_out", hp.hidden_size, n_audio) : nullptr;
  ggml_tensor* positions = graph_input(ctx, GGML_TYPE_I32, "dec.chunk.positions", T_chunk);
  // The cache rows are 64-bit indices, unlike the 32-bit positions; the buffer a caller uploads
  // has to match each type.
  ggml_tensor* rows = graph_input(ctx, GGML_TYPE_I64, "dec.chunk.kv_idx", T_chunk);
  // One mask row per chunk token, each spanning max_n_kv cache positions. The values are half
  // floats, so a caller's float buffer must be converted first.
  ggml_tensor* mask = graph_input(ctx, GGML_TYPE_F16, "dec.chunk.attn_mask", max_n_kv, T_chunk);
  ggml_cgraph* graph = new_graph_logged(ctx, kPrefillGraphNodes, "voxtral", "decoder");
  if (graph == nullptr) return g;
  const causal_lm::DecoderModel dm = decoder_model(w, hp);
  ggml_tensor* tokens = ids != nullptr ? ggml_get_rows(ctx, w.token_embd, ids) : nullptr;
  // Either tokens or enc may be null here, but not both: T_chunk is at least 1 and the segments
  // add up to it.
  ggml_tensor* x = causal_lm::splice_audio_rows(ctx, tokens, enc, n_prefix, n_audio, n_suffix);
  x = causal_lm::stack_prefill_chunk(ctx, graph, x, w.dec_layers, dm.block, kv, T_chunk, max_n_kv, mask,
                                     positions, rows, use_flash);
  // A fresh result is returned, so no half-filled graph reaches the caller.
  if (x == nullptr) return VoxtralChunkGraph{};
  // Only the final chunk needs a prediction, and only for its last row. Earlier chunks skip the
  // norm and the head, and their g.logits is never assigned.
  if (is_last) {
    g.logits = causal_lm::last_row_logits(ctx, causal_lm::final_norm(ctx, dm, x), w.output);
    tensor_set_name(g.logits, "dec.logits_raw");
    debug_keep_tensor(g.logits);
    // Marking the tensor as an output keeps the graph allocator from reusing its memory before the
    // caller reads it.
    ggml_set_output(g.logits);
    ggml_build_forward_expand(graph, g.logits);
  } else {
    // Without logits nothing else would pull the last layer's result into the graph, so x itself
    // is expanded to make the chunk's layers run.
    ggml_build_forward_expand(graph, x);
  }
  g.input_ids = ids;
  g.enc_out = enc;
  g.positions = positions;
  g.kv_idx = rows;
  g.attn_mask = mask;
  g.graph = graph;
  g.T_chunk = T_chunk;
  g.max_n_kv = max_n_kv;
  return g;
}

// Has to be given the cache that the prefill filled, since the earlier context reaches this graph
// only through kv.
VoxtralStepGraph build_step_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                  const causal_lm::KvCache& kv, int32_t max_n_kv, bool use_flash) {
  return causal_lm::build_step_graph(ctx, decoder_model(w, hp), kv, max_n_kv, use_flash, "voxtral step");
}

// T and T_audio_max are single values for all n_batch prompts, so shorter prompts have to be
// padded to the common shape.
VoxtralPrefillBatchGraph build_prefill_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                                     const VoxtralHParams& hp, const causal_lm::KvCache& kv,
                                                     int32_t T, int32_t T_audio_max, int32_t n_batch,
                                                     bool use_flash) {
  return causal_lm::checked_batched_prompt_graph(ctx, decoder_model(w, hp), kv, T, T_audio_max, n_batch,
                                                 use_flash, "voxtral prefill(batched)",
                                                 {"voxtral prefill(batched)", false});
}

// Advances the n_batch sequences together, with one max_n_kv for all of them, so it has to cover
// the longest.
VoxtralStepBatchGraph build_step_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                               const VoxtralHParams& hp, const causal_lm::KvCache& kv,
                                               int32_t max_n_kv, int32_t n_batch, bool use_flash) {
  return causal_lm::checked_batched_step_graph(ctx, decoder_model(w, hp), kv, max_n_kv, n_batch, use_flash,
                                               "voxtral step(batched)", {"voxtral step(batched)", false});
}

}  // namespace transcribe::voxtral

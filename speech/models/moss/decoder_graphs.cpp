/*
 * Builds the decoder's compute graphs over one key/value cache, for a whole prompt, a prompt
 * chunk, a single step and their batched forms, and runs the chunked prefill. fill_audio_inputs
 * lays the audio embeddings out by prompt row, the prompt builders splice them into the token
 * embeddings, and the blocks turn the result into logits for the last row. The builders here
 * report bad arguments through a null graph, which the caller must test before allocating. Chunks
 * have to run in prompt order, because they share the cache and each attends to the rows before
 * it.
 */
#include "speech/models/moss/decoder_graphs.h"
#include "speech/core/graph_new.h"
#include "speech/core/memory_bound.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/causal_lm_stack.h"
#include "speech/core/debug_dump.h"
#include "speech/core/gguf_load.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"
#include "speech/models/moss/model.h"
#include "speech/models/moss/session.h"

namespace transcribe::moss {
namespace {

// The cache is made and holds `rows` positions; otherwise false after "moss decoder: ..."
// names what did not fit as `what`.
bool cache_holds(const causal_lm::KvCache& kv, int32_t rows, const char* what) {
  if (kv.k == nullptr || kv.v == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss decoder: kv_cache not initialized");
    return false;
  }
  // A prompt that fills the cache exactly is accepted; rows equal to n_ctx is the limit.
  if (kv.n_ctx < rows) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss decoder: %s=%d exceeds n_ctx=%d", what, rows, kv.n_ctx);
    return false;
  }
  return true;
}

// The inputs of `n` prompt rows of width H, named "<prefix>input_ids", "<prefix>audio_dense",
// "<prefix>keep_mask" and "<prefix>positions".
template <class Graph>
void add_prompt_inputs(ggml_context* ctx, int64_t H, int32_t n, const std::string& prefix, Graph& g) {
  // A template because the whole-prompt and chunk graphs are separate types that share these four
  // fields. The inputs have no storage until the graph is allocated, so data can be uploaded only
  // after that.
  g.input_ids = causal_lm::graph_input(ctx, GGML_TYPE_I32, (prefix + "input_ids").c_str(), n);
  g.audio_dense = causal_lm::graph_input(ctx, GGML_TYPE_F32, (prefix + "audio_dense").c_str(), H, n);
  // One value per row, shaped [1, n], so the multiplication in spliced broadcasts it across the H
  // values of that row.
  g.keep_mask = causal_lm::graph_input(ctx, GGML_TYPE_F32, (prefix + "keep_mask").c_str(), 1, n);
  g.positions = causal_lm::graph_input(ctx, GGML_TYPE_I32, (prefix + "positions").c_str(), n);
}

// Token rows times the keep mask plus the dense audio rows: [H, n].
ggml_tensor* spliced(ggml_context* ctx, const MossWeights& w, ggml_tensor* ids, ggml_tensor* audio,
                     ggml_tensor* keep, int64_t n, ggml_tensor** token_emb) {
  const int64_t H = w.token_embd->ne[0];
  ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, ids, n));
  if (token_emb != nullptr) *token_emb = emb;
  // A mask of 1 keeps the token row and 0 clears it. Token row {2,3} with mask 0 and audio {7,8}
  // gives {7,8}; with mask 1 and audio {0,0} it stays {2,3}. The audio rows must be zero wherever
  // the mask is 1, as fill_audio_inputs leaves them, or the two would be summed.
  return ggml_add(ctx, ggml_mul(ctx, emb, ggml_reshape_2d(ctx, keep, 1, n)),
                  ggml_reshape_2d(ctx, audio, H, n));
}

}  // namespace

// Runs all T prompt rows in one graph, so the cache must hold T rows and the mask is T by T.
// Besides the logits it exposes intermediate tensors for the debug dump.
MossPrefillGraph build_prefill_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                     const causal_lm::KvCache& kv, int32_t T, bool use_flash,
                                     bool last_only) {
  MossPrefillGraph g;
  if (ctx == nullptr || T < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss decoder: invalid T_prompt=%d", T);
    return g;
  }
  if (!cache_holds(kv, T, "T_prompt")) return g;
  add_prompt_inputs(ctx, hp.hidden_size, T, "dec.", g);
  g.attn_mask = causal_lm::graph_input(ctx, GGML_TYPE_F16, "dec.attn_mask", T, T);
  g.graph = new_graph_logged(ctx, 16384, "moss", "decoder");
  if (g.graph == nullptr) return g;
  ggml_tensor* x = spliced(ctx, w, g.input_ids, g.audio_dense, g.keep_mask, T, &g.token_emb);
  debug_keep_named(g.token_emb, "dec.token_emb");
  g.audio_injected = debug_keep_named(x, "dec.audio_injected");
  const causal_lm::BlockHparams bhp = causal_lm::rotary_block_of(hp);
  const int32_t n_layers = static_cast<int32_t>(w.dec_layers.size());
  char name[64];
  for (int32_t l = 0; l < n_layers; ++l) {
    // last_only takes effect in the final layer alone: the earlier layers must hand on every row,
    // since the next layer attends to all of them.
    x = causal_lm::block_prefill(ctx, g.graph, x, w.dec_layers[static_cast<size_t>(l)].block(), bhp, kv, l, T,
                                 g.attn_mask, g.positions, use_flash, last_only && l == n_layers - 1, 0, 1);
    // Returns a fresh, empty graph object, so the caller does not mistake the half-built one for a
    // usable graph.
    if (x == nullptr) return MossPrefillGraph{};
    if (l == 0) g.first_block = debug_keep_named(x, "dec.block.0.out");
    if (l == n_layers - 1) {
      std::snprintf(name, sizeof name, "dec.block.%d.out", l);
      g.last_block = debug_keep_named(x, name);
    }
  }
  ggml_tensor* normed = causal_lm::final_norm(ctx, causal_lm::rotary_decoder_of(w, hp), x);
  g.out_before_head = debug_keep_named(normed, "dec.out_before_head");
  // The token embedding matrix also serves as the output head, so the logits have one score per
  // embedding row.
  g.logits = causal_lm::last_row_logits(ctx, normed, w.token_embd);
  debug_keep_named(g.logits, "dec.logits_raw");
  // Marks the logits as an output, so the allocator does not reuse their memory before they are
  // read back.
  ggml_set_output(g.logits);
  // Adds the kept intermediate tensors to the graph along with the logits; fields left null are
  // skipped.
  for (ggml_tensor* t :
       {g.logits, g.token_emb, g.audio_injected, g.first_block, g.last_block, g.out_before_head})
    if (t != nullptr) ggml_build_forward_expand(g.graph, t);
  return g;
}

// Handles T_chunk rows of a longer prompt. max_n_kv counts the cache rows in use once this chunk
// is in, earlier chunks included, so it cannot be smaller than T_chunk.
MossChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                         const causal_lm::KvCache& kv, int32_t T_chunk, int32_t max_n_kv,
                                         bool use_flash, bool last_chunk) {
  MossChunkGraph g;
  if (ctx == nullptr || T_chunk < 1 || max_n_kv < T_chunk) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", T_chunk,
               max_n_kv);
    return g;
  }
  if (!cache_holds(kv, max_n_kv, "max_n_kv")) return g;
  add_prompt_inputs(ctx, hp.hidden_size, T_chunk, "dec.chunk.", g);
  g.kv_idx = causal_lm::graph_input(ctx, GGML_TYPE_I64, "dec.chunk.kv_idx", T_chunk);
  // One mask row per chunk token and one column per cache row in use. The third chunk of a
  // 10-token prompt cut by 4 has 2 rows of 10 columns.
  g.attn_mask = causal_lm::graph_input(ctx, GGML_TYPE_F16, "dec.chunk.attn_mask", max_n_kv, T_chunk);
  g.graph = new_graph_logged(ctx, 16384, "moss", "decoder");
  if (g.graph == nullptr) return g;
  ggml_tensor* x = spliced(ctx, w, g.input_ids, g.audio_dense, g.keep_mask, T_chunk, nullptr);
  const causal_lm::BlockHparams bhp = causal_lm::rotary_block_of(hp);
  x = causal_lm::stack_prefill_chunk(ctx, g.graph, x, w.dec_layers, bhp, kv, T_chunk, max_n_kv, g.attn_mask,
                                     g.positions, g.kv_idx, use_flash);
  if (x == nullptr) return MossChunkGraph{};
  // Just the last chunk holds the prompt's final row, the one that predicts the first new token.
  // The other chunks skip the norm and the output head.
  if (last_chunk) {
    g.logits = causal_lm::last_row_logits(
        ctx, causal_lm::final_norm(ctx, causal_lm::rotary_decoder_of(w, hp), x), w.token_embd);
    debug_keep_named(g.logits, "dec.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
  } else {
    // Without logits nothing else would pull the last block into the graph; expanding its output
    // makes all layers run, which later chunks need for their cache rows.
    ggml_build_forward_expand(g.graph, x);
  }
  return g;
}

// Nothing is particular to this model here: the weights and hyperparameters are wrapped in the
// shared rotary decoder description, and the common builder does the checks and the work.
MossStepGraph build_step_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                               const causal_lm::KvCache& kv, int32_t n_kv, bool use_flash) {
  return causal_lm::build_step_graph(ctx, causal_lm::rotary_decoder_of(w, hp), kv, n_kv, use_flash,
                                     "moss step");
}

MossPrefillBatchedGraph build_prefill_batched_graph(ggml_context* ctx, const MossWeights& w,
                                                    const MossHParams& hp, const causal_lm::KvCache& kv,
                                                    int32_t T, int32_t B, bool use_flash) {
  // Every row may be an audio row: the dense audio input spans the whole prompt.
  return causal_lm::checked_batched_prompt_graph(ctx, causal_lm::rotary_decoder_of(w, hp), kv, T, T, B,
                                                 use_flash, "moss prefill(batched)",
                                                 {"moss prefill(batched)", true});
}

MossStepBatchedGraph build_step_batched_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                              const causal_lm::KvCache& kv, int32_t n_kv, int32_t B,
                                              bool use_flash) {
  return causal_lm::checked_batched_step_graph(ctx, causal_lm::rotary_decoder_of(w, hp), kv, n_kv, B,
                                               use_flash, "moss step(batched)", {"moss step(batched)", true});
}

// Pairs the embedding rows with the audio positions in order: the first row goes to the first
// position. With H = 2, T_prompt = 4, embeddings {1,2,3,4} and positions {1,2}, the dense rows
// become {0,0}, {1,2}, {3,4}, {0,0} and the mask {1,0,0,1}.
void fill_audio_inputs(int32_t H, int32_t T_prompt, const std::vector<float>& embeddings,
                       const std::vector<int32_t>& audio_positions, std::vector<float>& audio_dense,
                       std::vector<float>& keep_mask) {
  // Both outputs are overwritten in full, so buffers may be reused between prompts. A negative
  // T_prompt counts as 0 and leaves them empty.
  audio_dense.assign(static_cast<size_t>(H) * static_cast<size_t>(std::max(T_prompt, 0)), 0.0f);
  keep_mask.assign(static_cast<size_t>(std::max(T_prompt, 0)), 1.0f);
  size_t next = 0;
  for (int32_t p : audio_positions) {
    // Stops at the first position outside the prompt, or when the embeddings run out. The rows not
    // reached keep mask 1 and zero audio, so their token embeddings are used.
    if (p < 0 || p >= T_prompt || (next + 1) * static_cast<size_t>(H) > embeddings.size()) break;
    std::copy_n(embeddings.begin() + static_cast<std::ptrdiff_t>(next * H), H,
                audio_dense.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(p) * H));
    keep_mask[static_cast<size_t>(p)] = 0.0f;
    ++next;
  }
}

// Feeds the prompt through the cache L tokens at a time and returns the logits of its last row. L
// must be at least 1, and audio_dense and keep_mask must cover every token, as fill_audio_inputs
// makes them. An empty prompt runs no chunk and leaves logits unchanged.
transcribe_status prefill_chunked(MossSession& s, const MossModel& m, const std::vector<int32_t>& tokens,
                                  const std::vector<float>& audio_dense, const std::vector<float>& keep_mask,
                                  int32_t L, std::vector<float>& logits) {
  const int32_t T = static_cast<int32_t>(tokens.size());
  // Rounds up: 10 tokens with L = 4 give 3 chunks of 4, 4 and 2, which see 4, 8 and 10 cache rows.
  const int32_t N = (T + L - 1) / L;
  const int64_t H = m.hparams.hidden_size;
  log_printf(TRANSCRIBE_LOG_DEBUG, "moss prefill: %d tokens in %d chunks of %d", T, N, L);
  for (int32_t i = 0; i < N; ++i) {
    const int32_t n_past = i * L;
    const int32_t T_chunk = std::min(L, T - n_past);
    const int32_t max_n_kv = n_past + T_chunk;
    // Each chunk gets its own graph, because the cache width grows and the last chunk may be
    // shorter. What carries over between chunks is the cache in the session, not the graph's
    // tensors.
    TRANSCRIBE_TRY(new_graph_context(s, 16));
    const bool last = i == N - 1;
    const MossChunkGraph g = build_prefill_chunk_graph(s.graph_ctx, m.weights, m.hparams, s.kv, T_chunk,
                                                       max_n_kv, s.decoder_use_flash, last);
    if (g.graph == nullptr || (last && g.logits == nullptr)) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Checked before allocation, so a graph that is too large ends in a status rather than in an
    // allocation attempt.
    if (!graph_fits_memory(s.sched, g.graph, "moss run")) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    if (!allocate_graph(s, g.graph)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "moss prefill: chunk %d/%d graph alloc failed", i + 1, N);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.input_ids, tokens.data() + n_past, 0,
                            static_cast<size_t>(T_chunk) * sizeof(int32_t));
    // Offsets count in prompt rows, and an audio row is H floats wide. With n_past = 4 and H = 2
    // the copy starts at float 8.
    ggml_backend_tensor_set(g.audio_dense, audio_dense.data() + static_cast<size_t>(n_past) * H, 0,
                            static_cast<size_t>(T_chunk) * H * sizeof(float));
    ggml_backend_tensor_set(g.keep_mask, keep_mask.data() + n_past, 0,
                            static_cast<size_t>(T_chunk) * sizeof(float));
    // Derives the positions, cache indexes and mask from n_past, so the chunk continues the
    // sequence instead of starting again at 0.
    causal_lm::upload_chunk_positions(g.positions, g.kv_idx, g.attn_mask, n_past, T_chunk);
    if (compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
      log_printf(TRANSCRIBE_LOG_ERROR, "moss prefill: chunk %d/%d compute failed", i + 1, N);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (last) {
      if (debug_dump_enabled()) dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
      // Copied to host memory here because the tensor belongs to this chunk's graph, whose storage
      // later graphs may take over.
      logits.resize(static_cast<size_t>(ggml_nelements(g.logits)));
      ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moss

/*
 * Lays out the ggml graphs of a causal-LM decoder, one for a padded batch of prompts and others
 * for a single token per sequence, and moves host data into and out of them. Each graph runs from
 * its inputs through the embeddings, the layer stack, the final norm and the head to logits and
 * their argmax. For a batch the order is: build the prompt graph, allocate it, upload the prompts,
 * compute, read the argmax into the decode state, then feed the step graph through its io()
 * tensors. The passes are linked by the caller's KvCache and BatchedDecodeState; nothing is kept
 * here between calls.
 */
#include "speech/core/causal_lm_graphs.h"

#include <algorithm>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/graph_new.h"
#include "speech/core/graph_outputs.h"
#include "speech/core/log.h"

namespace transcribe::causal_lm {

namespace {

// The larger figure goes to the batched prompt graph, the smaller one to both step graphs.
constexpr int kPrefillGraphNodes = 16384;
constexpr int kStepGraphNodes = 8192;

// A null result makes graph_input skip ggml_set_name, so one builder body serves named and unnamed
// graphs.
const char* name_if(bool named, const char* name) {
  return named ? name : nullptr;
}

// The batch's logits and their argmax, named when asked, as the graph's outputs.
void batched_outputs(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* logits, bool named,
                     const char* stage, ggml_tensor*& out_logits, ggml_tensor*& out_argmax) {
  const std::string prefix = stage;
  if (named) tensor_set_name(logits, (prefix + ".logits").c_str());
  // ggml_argmax picks along the first extent, the vocabulary: logits [V, n] give n I32 token ids.
  ggml_tensor* argmax = ggml_argmax(ctx, logits);
  if (named) tensor_set_name(argmax, (prefix + ".argmax").c_str());
  expand_outputs(graph, {argmax, logits});
  out_logits = logits;
  out_argmax = argmax;
}

}  // namespace

// The last positive extent sets the rank, and 0 means absent. An explicit 1 still counts:
// (max_n_kv, 1) takes the 2-D branch and (max_n_kv, 1, 1, n) the 4-D one, so a caller that gives
// ne3 must give ne1 and ne2 too.
ggml_tensor* graph_input(ggml_context* ctx, ggml_type type, const char* name, int64_t ne0, int64_t ne1,
                         int64_t ne2, int64_t ne3) {
  ggml_tensor* t = ne3 > 0   ? ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3)
                   : ne2 > 0 ? ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2)
                   : ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1)
                             : ggml_new_tensor_1d(ctx, type, ne0);
  if (name != nullptr) ggml_set_name(t, name);
  // The flag makes ggml's graph allocator place the inputs at the start of the graph in addresses
  // that do not overlap, so uploading one cannot clobber another.
  ggml_set_input(t);
  return t;
}

BlockHparams rotary_block(int32_t n_head, int32_t n_head_kv, int32_t head_dim, int32_t n_ctx_orig,
                          float norm_eps, float rope_theta) {
  BlockHparams b;
  b.n_head = n_head;
  b.n_head_kv = n_head_kv;
  b.head_dim = head_dim;
  b.n_ctx_orig = n_ctx_orig;
  b.norm_eps = norm_eps;
  b.rope_theta = rope_theta;
  return b;
}

ggml_tensor* embed_tokens(ggml_context* ctx, const DecoderModel& m, ggml_tensor* ids) {
  ggml_tensor* x = ggml_get_rows(ctx, m.token_embd, ids);
  return m.scale_embeddings ? ggml_scale(ctx, x, m.embedding_scale) : x;
}

// Each row is divided by its own root mean square, with norm_eps guarding a zero row, and then
// multiplied element by element by output_norm, which broadcasts over the rows.
ggml_tensor* final_norm(ggml_context* ctx, const DecoderModel& m, ggml_tensor* x) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, m.norm_eps), m.output_norm);
}

// ggml_mul_mat contracts the first extents, so output [H, V] and normed [H, n] give [V, n]. A
// logits_scaling of 8 multiplies the logits by 0.125, which leaves the argmax alone but changes
// any probability taken from them; 0 adds no node.
ggml_tensor* head(ggml_context* ctx, const DecoderModel& m, ggml_tensor* normed) {
  ggml_tensor* logits = ggml_mul_mat(ctx, m.output, normed);
  return m.logits_scaling > 0.0f ? ggml_scale(ctx, logits, 1.0f / m.logits_scaling) : logits;
}

// The tensors are held in locals and stored in g only at the end, so each early return hands back
// a struct whose members are still null. The shapes depend on max_n_kv and not on how many tokens
// are cached; the fill level enters through the uploaded position, row and mask.
StepGraph build_step_graph(ggml_context* ctx, const DecoderModel& m, const KvCache& kv, int32_t max_n_kv,
                           bool use_flash, const char* what) {
  StepGraph g;
  if (ctx == nullptr || max_n_kv < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: invalid arg (max_n_kv=%d)", what, max_n_kv);
    return g;
  }
  if (kv.k == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: kv_cache not initialized", what);
    return g;
  }
  // The mask spans max_n_kv cache rows, so the cache must have that many: with n_ctx = 512, a
  // max_n_kv of 512 passes and 513 is refused.
  if (kv.n_ctx < max_n_kv) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: max_n_kv=%d exceeds kv_cache.n_ctx=%d", what, max_n_kv, kv.n_ctx);
    return g;
  }
  ggml_tensor* id = graph_input(ctx, GGML_TYPE_I32, "step.input_id", 1);
  ggml_tensor* position = graph_input(ctx, GGML_TYPE_I32, "step.position", 1);
  ggml_tensor* row = graph_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
  ggml_tensor* mask = graph_input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
  ggml_cgraph* graph = new_graph_logged(ctx, kStepGraphNodes, what);
  if (graph == nullptr) return g;
  ggml_tensor* x = embed_tokens(ctx, m, id);
  x = stack_step(ctx, graph, x, m.layers, m.block, kv, max_n_kv, mask, position, row, use_flash);
  if (x == nullptr) return StepGraph{};
  ggml_tensor* logits = tensor_set_name(head(ctx, m, final_norm(ctx, m, x)), "step.logits");
  ggml_tensor* argmax = tensor_set_name(ggml_argmax(ctx, logits), "step.argmax");
  expand_outputs(graph, {argmax, logits});
  g.input_id = id;
  g.position = position;
  g.kv_idx = row;
  g.mask = mask;
  g.logits = logits;
  g.argmax = argmax;
  g.graph = graph;
  g.max_n_kv = max_n_kv;
  return g;
}

// The initializers are positional and must follow the field order of BatchedStepIO. The logits are
// left out; a caller that wants them reads them from the struct.
BatchedStepIO BatchedStepGraph::io() const {
  return {ids, positions, kv_idx, mask, argmax, graph};
}

BatchedPromptGraph build_batched_prompt_graph(ggml_context* ctx, const DecoderModel& m, const KvCache& kv,
                                              int32_t T, int32_t n_audio_max, int32_t n_batch, bool use_flash,
                                              const BatchedBuild& how, int32_t* failed) {
  BatchedPromptGraph g;
  const int64_t n = n_batch, H = m.token_embd->ne[0];
  const bool named = how.named;
  g.ids = graph_input(ctx, GGML_TYPE_I32, name_if(named, "prefill.input_ids"), T, n);
  // Audio and text mask are flat over the batch: row t of prompt b is row b * T + t, so with T = 4
  // row 1 of prompt 1 is row 5.
  g.audio = graph_input(ctx, GGML_TYPE_F32, name_if(named, "prefill.audio_dense"), H, T * n);
  g.text_mask = graph_input(ctx, GGML_TYPE_F32, name_if(named, "prefill.keep_mask"), 1, T * n);
  g.positions = graph_input(ctx, GGML_TYPE_I32, name_if(named, "prefill.positions"), T);
  // One mask and one position list serve the whole batch, which works because prompts are padded
  // on the right. With lengths 5 and 3 and T = 5, rows 3 and 4 of the second prompt are padding,
  // and the causal mask keeps its real rows 0 to 2 from seeing them.
  g.mask = graph_input(ctx, GGML_TYPE_F16, name_if(named, "prefill.mask"), T, T);
  g.kv_idx = graph_input(ctx, GGML_TYPE_I64, name_if(named, "prefill.kv_idx"), T, n);
  g.last_row = graph_input(ctx, GGML_TYPE_I32, name_if(named, "prefill.last_idx"), 1, n);
  ggml_cgraph* graph = new_graph_logged(ctx, kPrefillGraphNodes, how.what);
  // g already holds the input tensors here, so a fresh struct is returned to keep the promise that
  // a refusal leaves every member null.
  if (graph == nullptr) return BatchedPromptGraph{};
  // Flattening the ids gives token rows [H, T * n], the same layout as the audio rows.
  // embed_tokens is not used because it would scale before the audio is added.
  ggml_tensor* x = ggml_get_rows(ctx, m.token_embd, ggml_reshape_1d(ctx, g.ids, T * n));
  // The mask broadcasts over H: a text row becomes e * 1 + 0 and an audio row e * 0 + a, which is
  // a.
  x = ggml_add(ctx, ggml_mul(ctx, x, g.text_mask), g.audio);
  x = ggml_reshape_3d(ctx, x, H, T, n);
  // The embedding scale applies to the audio rows as well: they stand in the token rows' place.
  if (m.scale_embeddings) x = ggml_scale(ctx, x, m.embedding_scale);
  x = stack_prefill_batched(ctx, graph, x, m.layers, m.block, kv, T, n_batch, g.mask, g.positions, g.kv_idx,
                            use_flash, failed);
  if (x == nullptr) return BatchedPromptGraph{};
  // Picking the last real row of each prompt before the norm and head keeps the logits at [V, n]
  // instead of computing [V, T, n] and discarding nearly all of it.
  ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_row), H, n);
  batched_outputs(ctx, graph, head(ctx, m, final_norm(ctx, m, last)), named, "prefill", g.logits, g.argmax);
  g.graph = graph;
  g.n_tokens = T;
  // Recorded for the caller only; no node or shape in this graph depends on it.
  g.n_audio_max = n_audio_max;
  g.n_batch = n_batch;
  return g;
}

BatchedStepGraph build_batched_step_graph(ggml_context* ctx, const DecoderModel& m, const KvCache& kv,
                                          int32_t max_n_kv, int32_t n_batch, bool use_flash,
                                          const BatchedBuild& how, int32_t* failed) {
  BatchedStepGraph g;
  const int64_t n = n_batch;
  const bool named = how.named;
  g.ids = graph_input(ctx, GGML_TYPE_I32, name_if(named, "step.input_ids"), n);
  g.positions = graph_input(ctx, GGML_TYPE_I32, name_if(named, "step.position"), n);
  g.kv_idx = graph_input(ctx, GGML_TYPE_I64, name_if(named, "step.kv_idx"), 1, n);
  // Unlike the prompt pass, each sequence has its own mask and position, since after prompts of
  // different lengths the sequences stand at different places in the cache.
  g.mask = graph_input(ctx, GGML_TYPE_F16, name_if(named, "step.mask"), max_n_kv, 1, 1, n);
  ggml_cgraph* graph = new_graph_logged(ctx, kStepGraphNodes, how.what);
  if (graph == nullptr) return BatchedStepGraph{};
  ggml_tensor* x = embed_tokens(ctx, m, g.ids);
  x = stack_step_batched(ctx, graph, x, m.layers, m.block, kv, max_n_kv, n_batch, g.mask, g.positions,
                         g.kv_idx, use_flash, failed);
  if (x == nullptr) return BatchedStepGraph{};
  batched_outputs(ctx, graph, head(ctx, m, final_norm(ctx, m, x)), named, "step", g.logits, g.argmax);
  g.graph = graph;
  g.max_n_kv = max_n_kv;
  g.n_batch = n_batch;
  return g;
}

// Upload sizes come from prompts.size() and `hidden`, so these must equal the graph's n_batch and
// embedding width, and the graph must already be allocated. Each active prompt needs 1 <= length
// <= T, with its audio span inside its own rows.
void upload_batched_prompts(const BatchedPromptGraph& g, const std::vector<BatchedPrompt>& prompts,
                            int64_t hidden) {
  const size_t T = static_cast<size_t>(g.n_tokens), H = static_cast<size_t>(hidden);
  const size_t n = prompts.size();
  std::vector<int32_t> ids(T * n, 0);
  std::vector<float> audio(T * n * H, 0.0f);
  // The defaults describe a text row with token 0 and no audio, which is what padding and inactive
  // prompts keep.
  std::vector<float> text_mask(T * n, 1.0f);
  std::vector<int64_t> rows(T * n);
  std::vector<int32_t> last(n, 0);
  for (size_t b = 0; b < n; ++b) {
    const BatchedPrompt& p = prompts[b];
    const size_t base = b * T;
    // Done before the inactive check, because the graph takes cache rows for each sequence, idle
    // ones included.
    for (size_t t = 0; t < T; ++t) rows[base + t] = static_cast<int64_t>(t);
    if (!p.active) continue;
    std::copy(p.ids, p.ids + p.length, ids.begin() + static_cast<std::ptrdiff_t>(base));
    // With T = 6, b = 1 and audio_at = 2, the audio starts at flat row 8; for H = 1024 that is
    // float 8192. The same row index clears the text mask.
    const size_t at = base + static_cast<size_t>(p.audio_at);
    std::copy(p.audio, p.audio + static_cast<size_t>(p.n_audio) * H,
              audio.begin() + static_cast<std::ptrdiff_t>(at * H));
    std::fill_n(text_mask.begin() + static_cast<std::ptrdiff_t>(at), p.n_audio, 0.0f);
    last[b] = p.length - 1;
  }
  std::vector<int32_t> positions(T);
  for (size_t t = 0; t < T; ++t) positions[t] = static_cast<int32_t>(t);
  std::vector<ggml_fp16_t> mask(T * T);
  // All n prompts share this single [T, T] mask, with nothing cached before it.
  prefill_mask(mask.data(), g.n_tokens, g.n_tokens, 0);
  ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
  ggml_backend_tensor_set(g.text_mask, text_mask.data(), 0, text_mask.size() * sizeof(float));
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(g.last_row, last.data(), 0, last.size() * sizeof(int32_t));
}

void start_batched_decode(const BatchedPromptGraph& g, const std::vector<BatchedPrompt>& prompts,
                          BatchedDecodeState& state, std::vector<std::vector<int32_t>>& tokens) {
  start_batched_decode(g.argmax, prompts, state, tokens);
}

// Must run after the prompt graph has been computed, and argmax must hold one I32 per prompt. The
// assigns wipe the state of any earlier batch.
void start_batched_decode(ggml_tensor* argmax, const std::vector<BatchedPrompt>& prompts,
                          BatchedDecodeState& state, std::vector<std::vector<int32_t>>& tokens) {
  const size_t n = prompts.size();
  std::vector<int32_t> first(n, 0);
  ggml_backend_tensor_get(argmax, first.data(), 0, first.size() * sizeof(int32_t));
  state.active.assign(n, 0);
  state.last_token.assign(n, 0);
  state.n_past.assign(n, 0);
  tokens.assign(n, {});
  for (size_t b = 0; b < n; ++b) {
    if (!prompts[b].active) continue;
    state.active[b] = 1;
    state.last_token[b] = first[b];
    // n_past counts the prompt rows only. After a prompt of 5 tokens rows 0 to 4 are filled, and
    // the first generated token, held in last_token, has yet to go through the stack.
    state.n_past[b] = prompts[b].length;
    tokens[b] = {first[b]};
  }
}

// Cuts the last row out before the multiplication, so the head runs on one row: for n = 5 the view
// starts at 4 * nb[1]. A single row is used as it is. No logits_scaling is applied here, unlike in
// head().
ggml_tensor* last_row_logits(ggml_context* ctx, ggml_tensor* normed, ggml_tensor* head) {
  if (normed->ne[1] > 1) {
    normed = ggml_cont(ctx, ggml_view_2d(ctx, normed, normed->ne[0], 1, normed->nb[1],
                                         static_cast<size_t>(normed->ne[1] - 1) * normed->nb[1]));
  }
  return ggml_reshape_1d(ctx, ggml_mul_mat(ctx, head, normed), head->ne[1]);
}

void upload_prefill_positions(ggml_tensor* positions, ggml_tensor* mask, int32_t T) {
  std::vector<int32_t> rows(static_cast<size_t>(T));
  for (int32_t i = 0; i < T; ++i) rows[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(positions, rows.data(), 0, rows.size() * sizeof(int32_t));
  // Widened before multiplying, since T * T passes the int32 range from T = 46341 on.
  std::vector<ggml_fp16_t> causal(static_cast<size_t>(T) * static_cast<size_t>(T));
  prefill_mask(causal.data(), T, T, 0);
  ggml_backend_tensor_set(mask, causal.data(), 0, causal.size() * sizeof(ggml_fp16_t));
}

// For n_past = 10 and n = 4, positions and cache rows are both 10 to 13 and the mask is [14, 4].
// The two lists hold the same numbers but differ in type: I32 for positions, I64 for cache rows.
void upload_chunk_positions(ggml_tensor* positions, ggml_tensor* rows, ggml_tensor* mask, int32_t n_past,
                            int32_t n) {
  std::vector<int32_t> at(static_cast<size_t>(n));
  std::vector<int64_t> slots(static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k) {
    at[static_cast<size_t>(k)] = n_past + k;
    slots[static_cast<size_t>(k)] = n_past + k;
  }
  ggml_backend_tensor_set(positions, at.data(), 0, at.size() * sizeof(int32_t));
  ggml_backend_tensor_set(rows, slots.data(), 0, slots.size() * sizeof(int64_t));
  std::vector<ggml_fp16_t> causal(static_cast<size_t>(n_past + n) * static_cast<size_t>(n));
  prefill_mask(causal.data(), n_past + n, n, n_past);
  ggml_backend_tensor_set(mask, causal.data(), 0, causal.size() * sizeof(ggml_fp16_t));
}

namespace {

// The sequence count must match the cache exactly, while its length may exceed `rows`. A call
// without flash attention is refused as well, and one message covers all these causes.
bool batched_args_hold(ggml_context* ctx, const KvCache& kv, int32_t rows, int32_t n_batch, bool use_flash,
                       const char* what) {
  if (use_flash && ctx != nullptr && rows >= 1 && n_batch >= 1 && kv.k != nullptr && kv.n_seq == n_batch &&
      kv.n_ctx >= rows)
    return true;
  log_printf(TRANSCRIBE_LOG_ERROR, "%s: invalid arg", what);
  return false;
}

}  // namespace

BatchedPromptGraph checked_batched_prompt_graph(ggml_context* ctx, const DecoderModel& m, const KvCache& kv,
                                                int32_t n_tokens, int32_t n_audio_max, int32_t n_batch,
                                                bool use_flash, const char* what, const BatchedBuild& how) {
  // A missing audio row is folded into the row check: n_audio_max below 1 passes rows = 0, which
  // fails rows >= 1.
  if (!batched_args_hold(ctx, kv, n_audio_max < 1 ? 0 : n_tokens, n_batch, use_flash, what)) return {};
  return build_batched_prompt_graph(ctx, m, kv, n_tokens, n_audio_max, n_batch, use_flash, how);
}

BatchedStepGraph checked_batched_step_graph(ggml_context* ctx, const DecoderModel& m, const KvCache& kv,
                                            int32_t max_n_kv, int32_t n_batch, bool use_flash,
                                            const char* what, const BatchedBuild& how) {
  if (!batched_args_hold(ctx, kv, max_n_kv, n_batch, use_flash, what)) return {};
  // `what` labels the argument check and how.what the graph creation. `failed` is not passed on,
  // so a caller here learns of a block failure only from the null members.
  return build_batched_step_graph(ctx, m, kv, max_n_kv, n_batch, use_flash, how);
}

}  // namespace transcribe::causal_lm

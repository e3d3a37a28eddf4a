// The decoder graphs. The input at a position is the embedding of the previous token plus
// the audio embedding of that position; the layers are the core's causal-LM blocks, with
// each layer's feed-forward norm weight taken from the time-conditioned "ada.scale_all"
// column; the head is the tied token embedding.
#include <string>

#include "ggml.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/graph_outputs.h"
#include "speech/core/log.h"
#include "speech/models/voxtral_realtime/graphs.h"

namespace transcribe::voxtral_realtime {
namespace {

// Builds the ggml graphs that run one decoder over a key/value cache: a prompt pass, a one-token
// step, a check of several tokens at once, and batched forms of the first two. Each builder checks
// its arguments against the cache, creates named inputs, sends the summed embeddings through
// through_layers with its own block variant, and ends in the output norm and the tied head.
// Nothing is computed here: the caller fills the inputs and runs the graph. A failed build returns
// a result whose graph was not assigned.
constexpr int kPrefillGraphNodes = 16384;
// Node limit of the step, verify and batched step graphs. ggml aborts when a graph grows past the
// size it was created with, so blocks with more operations, or more layers, can call for a larger
// number.
constexpr int kStepGraphNodes = 8192;

// Only pointers are gathered, so the weights must outlive the graph. A column of `ada` replaces
// norm_ffn outright and is not multiplied with it, so it must already be the complete norm weight,
// and `ada` needs one column for each decoder layer. With a null `ada` the layer's own weight
// stays.
causal_lm::BlockWeights block_weights(const DecoderLayer& l, ggml_context* ctx, ggml_tensor* ada,
                                      int32_t layer) {
  causal_lm::BlockWeights b;
  b.attn_norm = l.norm_attn;
  b.ffn_norm = l.norm_ffn;
  // nb[1] is the byte distance between columns: with 1024 packed floats it is 4096, so layer 3
  // starts at byte 12288. The view shares ada's memory and copies nothing.
  if (ada != nullptr)
    b.ffn_norm = ggml_view_1d(ctx, ada, ada->ne[0], static_cast<size_t>(layer) * ada->nb[1]);
  b.wq = l.q;
  b.wk = l.k;
  b.wv = l.v;
  b.wo = l.o;
  b.ffn_gate_up = l.gate_up;
  b.ffn_down = l.down;
  return b;
}

// The builders below all take their parameters from here, so that keys cached by a prefill and
// queries of a later step are rotated with the same settings.
causal_lm::BlockHparams block_hparams(const HParams& hp) {
  return causal_lm::rotary_block(hp.n_heads, hp.n_kv_heads, hp.head_dim, hp.dec_max_positions,
                                 hp.rms_norm_eps, hp.rope_theta);
}

// Has to be applied exactly once before the head: build_prefill_graph calls it directly, the other
// builders reach it through argmax_head.
ggml_tensor* output_norm(ggml_context* ctx, ggml_tensor* x, const Weights& w, const HParams& hp) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
}

// `positions` is the number of cells the graph will address: the prompt length for a prefill,
// max_n_kv for the others. A cache of 512 cells accepts 512 and refuses 513.
bool cache_holds(const causal_lm::KvCache& kv, int64_t positions) {
  return kv.k != nullptr && kv.v != nullptr && kv.n_ctx >= positions;
}

// `x` through every layer by `block(x, weights, layer)`, which adds one variant of the core's
// block; null when a layer cannot be built.
template <class Block>
ggml_tensor* through_layers(ggml_context* ctx, ggml_tensor* x, const Weights& w, const HParams& hp,
                            ggml_tensor* ada, Block block) {
  // A null from a block ends the loop and is handed back, and the builders turn it into an empty
  // result. The count comes from the hyperparameters, so dec_layers must hold at least that many
  // entries.
  for (int32_t l = 0; l < hp.dec_n_layers && x != nullptr; ++l)
    x = block(x, block_weights(w.dec_layers[static_cast<size_t>(l)], ctx, ada, l), l);
  return x;
}

// The rows the layers read: each token's embedding plus its position's audio embedding.
ggml_tensor* token_plus_audio(ggml_context* ctx, const Weights& w, ggml_tensor* ids, ggml_tensor* audio) {
  // ggml_get_rows yields F32 rows [hidden_size, N] for N ids, even from a quantized table, and
  // `audio` must match them row by row. This is why the batched prefill flattens its ids first.
  return ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, ids), audio);
}

// The tied head over the normed rows of `x`, named `logits_name` (flattened to [V] when
// `flat`), with its argmax named `argmax_name`; both are outputs, the argmax expanded first.
template <class Graph>
void argmax_head(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const Weights& w, const HParams& hp,
                 const char* logits_name, const char* argmax_name, Graph& g, bool flat = false) {
  // The [hidden_size, V] table times N normed rows gives logits [V, N], one dot product per
  // vocabulary entry.
  ggml_tensor* logits = ggml_mul_mat(ctx, w.token_embd, output_norm(ctx, x, w, hp));
  // ggml_argmax runs along the first axis of a matrix, giving one token id per row, so a greedy
  // caller can read N integers back instead of N * V floats.
  g.argmax = tensor_set_name(ggml_argmax(ctx, logits), argmax_name);
  // The reshape demands exactly vocab_size elements, so `flat` is only valid when `x` has a single
  // row.
  g.logits = tensor_set_name(flat ? ggml_reshape_1d(ctx, logits, hp.vocab_size) : logits, logits_name);
  expand_outputs(graph, {g.argmax, g.logits});
  g.graph = graph;
}

}  // namespace

// Also used by the streaming encoder graphs, so it stays outside the unnamed namespace. The
// `false` means no gradient storage; `what` appears only in the log line.
ggml_cgraph* new_graph(ggml_context* ctx, int nodes, const char* what) {
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
  if (graph == nullptr) log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime %s: graph alloc failed", what);
  return graph;
}

// With all_logits the result is [V, T]; otherwise it is the last position's logits as a flat [V].
// There is no argmax here, so the caller picks the token from the logits itself.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                 const causal_lm::KvCache& kv, ggml_tensor* ada, int32_t T, bool use_flash,
                                 bool all_logits) {
  PrefillGraph g;
  if (ctx == nullptr || T < 1 || !cache_holds(kv, T)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", T);
    return g;
  }
  ggml_cgraph* graph = new_graph(ctx, kPrefillGraphNodes, "prefill");
  if (graph == nullptr) return g;
  g.ids = causal_lm::graph_input(ctx, GGML_TYPE_I32, "dec.input_ids", T);
  g.audio = causal_lm::graph_input(ctx, GGML_TYPE_F32, "dec.audio_in", hp.hidden_size, T);
  g.positions = causal_lm::graph_input(ctx, GGML_TYPE_I32, "dec.positions", T);
  g.mask = causal_lm::graph_input(ctx, GGML_TYPE_F16, "dec.attn_mask", T, T);
  // The two operations of token_plus_audio are written out because both the embedding and the sum
  // are named and offered as taps.
  g.token_emb = tensor_set_name(ggml_get_rows(ctx, w.token_embd, g.ids), "dec.token_emb");
  debug_keep_tensor(g.token_emb);
  g.audio_injected = tensor_set_name(ggml_add(ctx, g.token_emb, g.audio), "dec.audio_injected");
  debug_keep_tensor(g.audio_injected);

  const causal_lm::BlockHparams bh = block_hparams(hp);
  // With 26 layers mid is 13 and the last layer is 25. With one or two layers the middle layer is
  // also the last (L = 2 gives mid = 1), so mid_out holds it and last_out is left unset.
  const int32_t L = hp.dec_n_layers, mid = L / 2;
  ggml_tensor* x = through_layers(
      ctx, g.audio_injected, w, hp, ada, [&](ggml_tensor* in, const causal_lm::BlockWeights& b, int32_t l) {
        const bool last = l == L - 1;
        // The `last && !all_logits` flag has the last block put out a single position, which the
        // reshape to [vocab_size] below relies on. Earlier layers must keep all T positions, since
        // the next layer attends over them.
        ggml_tensor* out = causal_lm::block_prefill(ctx, graph, in, b, bh, kv, l, T, g.mask, g.positions,
                                                    use_flash, last && !all_logits, 0, 1);
        if (out != nullptr && (l == 0 || l == mid || last)) {
          const std::string name = "dec.block." + std::to_string(l) + ".out";
          tensor_set_name(out, name.c_str());
          debug_keep_tensor(out);
        }
        if (l == 0) g.block0_out = out;
        if (l == mid) g.mid_out = out;
        if (last && l != mid) g.last_out = out;
        return out;
      });
  // A fresh result is returned instead of `g`, so that no half-filled set of inputs reaches the
  // caller.
  if (x == nullptr) return PrefillGraph{};
  g.out_before_head = tensor_set_name(output_norm(ctx, x, w, hp), "dec.out_before_head");
  debug_keep_tensor(g.out_before_head);
  g.logits = ggml_mul_mat(ctx, w.token_embd, g.out_before_head);
  if (all_logits) {
    tensor_set_name(g.logits, "dec.logits_all");
  } else {
    g.logits = tensor_set_name(ggml_reshape_1d(ctx, g.logits, hp.vocab_size), "dec.logits_raw");
  }
  debug_keep_tensor(g.logits);
  expand_outputs(graph, {g.logits});
  expand_taps(graph, {g.token_emb, g.audio_injected, g.block0_out, g.mid_out, g.last_out, g.out_before_head});
  // Set at the very end, so an assigned graph means that all the steps above succeeded.
  g.graph = graph;
  return g;
}

// The shapes depend on max_n_kv and not on how far decoding has got: position, cache index and
// mask come in as values. One built graph can therefore serve successive tokens for as long as
// max_n_kv cells are enough. A max_n_kv below the cache's capacity makes attention cheaper.
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                           const causal_lm::KvCache& kv, ggml_tensor* ada, int32_t max_n_kv, bool use_flash) {
  StepGraph g;
  if (ctx == nullptr || max_n_kv < 1 || !cache_holds(kv, max_n_kv)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=%d)", max_n_kv);
    return g;
  }
  ggml_cgraph* graph = new_graph(ctx, kStepGraphNodes, "step");
  if (graph == nullptr) return g;
  g.id = causal_lm::graph_input(ctx, GGML_TYPE_I32, "step.input_id", 1);
  g.audio = causal_lm::graph_input(ctx, GGML_TYPE_F32, "step.audio_in", hp.hidden_size, 1);
  g.position = causal_lm::graph_input(ctx, GGML_TYPE_I32, "step.position", 1);
  g.kv_idx = causal_lm::graph_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
  g.mask = causal_lm::graph_input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
  const causal_lm::BlockHparams bh = block_hparams(hp);
  ggml_tensor* x = through_layers(ctx, token_plus_audio(ctx, w, g.id, g.audio), w, hp, ada,
                                  [&](ggml_tensor* in, const causal_lm::BlockWeights& b, int32_t l) {
                                    return causal_lm::block_step(ctx, graph, in, b, bh, kv, l, max_n_kv,
                                                                 g.mask, g.position, g.kv_idx, use_flash);
                                  });
  if (x == nullptr) return StepGraph{};
  // One token gives one row, so the logits can be flattened to [V] and the argmax holds a single
  // id.
  argmax_head(ctx, graph, x, w, hp, "step.logits", "step.argmax", g, true);
  return g;
}

// Like the step graph, but for T_verify tokens in one run, with a mask row, position and cache
// index for each. With T_verify = 4 and max_n_kv = 256 the mask is [256, 4], the logits are [V, 4]
// and the argmax holds 4 ids, the i-th being the prediction after input i.
VerifyGraph build_verify_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                               const causal_lm::KvCache& kv, ggml_tensor* ada, int32_t T_verify,
                               int32_t max_n_kv, bool use_flash) {
  VerifyGraph g;
  if (ctx == nullptr || T_verify < 1 || max_n_kv < 1 || !cache_holds(kv, max_n_kv)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)",
               T_verify, max_n_kv);
    return g;
  }
  ggml_cgraph* graph = new_graph(ctx, kStepGraphNodes, "verify");
  if (graph == nullptr) return g;
  g.ids = causal_lm::graph_input(ctx, GGML_TYPE_I32, "verify.input_ids", T_verify);
  g.audio = causal_lm::graph_input(ctx, GGML_TYPE_F32, "verify.audio", hp.hidden_size, T_verify);
  g.positions = causal_lm::graph_input(ctx, GGML_TYPE_I32, "verify.positions", T_verify);
  g.kv_idx = causal_lm::graph_input(ctx, GGML_TYPE_I64, "verify.kv_idx", T_verify);
  g.mask = causal_lm::graph_input(ctx, GGML_TYPE_F16, "verify.mask", max_n_kv, T_verify);
  const causal_lm::BlockHparams bh = block_hparams(hp);
  ggml_tensor* x =
      through_layers(ctx, token_plus_audio(ctx, w, g.ids, g.audio), w, hp, ada,
                     [&](ggml_tensor* in, const causal_lm::BlockWeights& b, int32_t l) {
                       return causal_lm::block_prefill_chunk(ctx, graph, in, b, bh, kv, l, T_verify, max_n_kv,
                                                             g.mask, g.positions, g.kv_idx, use_flash);
                     });
  if (x == nullptr) return VerifyGraph{};
  argmax_head(ctx, graph, x, w, hp, "verify.logits", "verify.argmax", g);
  return g;
}

// Ids, audio, cache indices and last_idx are given per sequence, while positions and mask are
// shared, so the sequences are all laid over the same T positions. A shorter prompt is read out at
// its own last_idx.
PrefillBatchGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                              const causal_lm::KvCache& kv, ggml_tensor* ada,
                                              int32_t T_prompt, int32_t B, bool use_flash) {
  PrefillBatchGraph g;
  // Batches are built for flash attention only, and the cache must have been made for exactly B
  // sequences, not merely at least B.
  if (ctx == nullptr || !use_flash || T_prompt < 1 || B < 1 || kv.n_seq != B || !cache_holds(kv, T_prompt)) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", T_prompt, B);
    return g;
  }
  ggml_cgraph* graph = new_graph(ctx, kPrefillGraphNodes, "prefill(batched)");
  if (graph == nullptr) return g;
  const int64_t T = T_prompt, n = B, H = hp.hidden_size;
  g.ids = causal_lm::graph_input(ctx, GGML_TYPE_I32, "dec.batched.input_ids", T, n);
  g.audio = causal_lm::graph_input(ctx, GGML_TYPE_F32, "dec.batched.audio_dense", H, T * n);
  g.positions = causal_lm::graph_input(ctx, GGML_TYPE_I32, "dec.batched.positions", T);
  g.mask = causal_lm::graph_input(ctx, GGML_TYPE_F16, "dec.batched.mask", T, T);
  g.kv_idx = causal_lm::graph_input(ctx, GGML_TYPE_I64, "dec.batched.kv_idx", T, n);
  g.last_idx = causal_lm::graph_input(ctx, GGML_TYPE_I32, "dec.batched.last_idx", 1, n);
  // Position t of sequence s is row s * T + t of both the flattened ids and the audio: with T =
  // 10, row 23 is position 3 of sequence 2. The reshape then restores [H, T, n].
  ggml_tensor* x =
      ggml_reshape_3d(ctx, token_plus_audio(ctx, w, ggml_reshape_1d(ctx, g.ids, T * n), g.audio), H, T, n);
  const causal_lm::BlockHparams bh = block_hparams(hp);
  x = through_layers(ctx, x, w, hp, ada, [&](ggml_tensor* in, const causal_lm::BlockWeights& b, int32_t l) {
    return causal_lm::block_prefill_batched(ctx, graph, in, b, bh, kv, l, T_prompt, B, g.mask, g.positions,
                                            g.kv_idx, use_flash);
  });
  if (x == nullptr) return PrefillBatchGraph{};
  // last_idx counts within a sequence's own rows, 0 to T - 1, because ggml_get_rows pairs the
  // second axis of the indices with the third axis of `x`. The [H, 1, n] result becomes a matrix
  // because ggml_argmax accepts nothing larger.
  argmax_head(ctx, graph, ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), H, n), w, hp,
              "dec.batched.logits", "dec.batched.argmax", g);
  return g;
}

// Unlike in the batched prefill, position and mask are also per sequence, so sequences that have
// reached different lengths can step together. The argmax holds one id for each of the B
// sequences.
StepBatchGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                        const causal_lm::KvCache& kv, ggml_tensor* ada, int32_t max_n_kv,
                                        int32_t B, bool use_flash) {
  StepBatchGraph g;
  if (ctx == nullptr || !use_flash || max_n_kv < 1 || B < 1 || kv.n_seq != B || !cache_holds(kv, max_n_kv)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)",
               max_n_kv, B);
    return g;
  }
  ggml_cgraph* graph = new_graph(ctx, kStepGraphNodes, "step(batched)");
  if (graph == nullptr) return g;
  const int64_t n = B;
  g.ids = causal_lm::graph_input(ctx, GGML_TYPE_I32, "step.batched.input_ids", n);
  g.audio = causal_lm::graph_input(ctx, GGML_TYPE_F32, "step.batched.audio_in", hp.hidden_size, n);
  g.positions = causal_lm::graph_input(ctx, GGML_TYPE_I32, "step.batched.position", n);
  g.kv_idx = causal_lm::graph_input(ctx, GGML_TYPE_I64, "step.batched.kv_idx", 1, n);
  // The sequence sits on the fourth axis and the third stays 1, so that one mask row is broadcast
  // over the heads of its sequence.
  g.mask = causal_lm::graph_input(ctx, GGML_TYPE_F16, "step.batched.mask", max_n_kv, 1, 1, n);
  const causal_lm::BlockHparams bh = block_hparams(hp);
  ggml_tensor* x =
      through_layers(ctx, token_plus_audio(ctx, w, g.ids, g.audio), w, hp, ada,
                     [&](ggml_tensor* in, const causal_lm::BlockWeights& b, int32_t l) {
                       return causal_lm::block_step_batched(ctx, graph, in, b, bh, kv, l, max_n_kv, B, g.mask,
                                                            g.positions, g.kv_idx, use_flash);
                     });
  if (x == nullptr) return StepBatchGraph{};
  argmax_head(ctx, graph, x, w, hp, "step.batched.logits", "step.batched.argmax", g);
  return g;
}

}  // namespace transcribe::voxtral_realtime

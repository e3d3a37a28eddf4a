// The decoder graphs: the core's causal-LM blocks over the spliced prompt embeddings (the
// audio embeddings replace the placeholder rows), the pre-head RMS norm and the head.
#include <string>

#include "ggml.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/causal_lm_stack.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"
#include "speech/models/voxtral/graphs.h"

namespace transcribe::voxtral {
namespace {

constexpr int kPrefillGraphNodes = 16384;
constexpr int kStepGraphNodes = 8192;

causal_lm::BlockHparams block_hparams(const VoxtralHParams& hp) {
  return causal_lm::rotary_block(hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
                                 hp.max_position_embeddings, hp.rms_norm_eps, hp.rope_theta);
}

causal_lm::DecoderModel decoder_model(const VoxtralWeights& w, const VoxtralHParams& hp) {
  causal_lm::DecoderModel m = causal_lm::decoder_model_of(w, block_hparams(hp));
  m.output = w.output;
  return m;
}

ggml_tensor* final_norm(ggml_context* ctx, ggml_tensor* x, const VoxtralWeights& w,
                        const VoxtralHParams& hp) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
}

// Rows [first, first + n) of a [width, rows] tensor.
ggml_tensor* rows_of(ggml_context* ctx, ggml_tensor* t, int64_t first, int64_t n) {
  return ggml_view_2d(ctx, t, t->ne[0], n, t->nb[1], static_cast<size_t>(first) * t->nb[1]);
}

// Token rows of the prefix, the audio rows, then the token rows of the suffix.
ggml_tensor* splice(ggml_context* ctx, ggml_tensor* tokens, ggml_tensor* audio, int64_t prefix,
                    int64_t n_audio, int64_t suffix) {
  ggml_tensor* x = nullptr;
  auto append = [&](ggml_tensor* part) { x = x == nullptr ? part : ggml_concat(ctx, x, part, 1); };
  if (prefix > 0) append(rows_of(ctx, tokens, 0, prefix));
  if (n_audio > 0) append(audio);
  if (suffix > 0) append(rows_of(ctx, tokens, prefix + n_audio, suffix));
  return ggml_cont(ctx, x);
}

ggml_tensor* mark_input(ggml_tensor* t, const char* name) {
  if (name != nullptr) ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, const char* name) {
  return mark_input(ggml_new_tensor_2d(ctx, type, ne0, ne1), name);
}

ggml_tensor* input1d(ggml_context* ctx, ggml_type type, int64_t ne0, const char* name) {
  return mark_input(ggml_new_tensor_1d(ctx, type, ne0), name);
}

}  // namespace

VoxtralPrefillGraph build_prefill_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                        const causal_lm::KvCache& kv, int32_t T_prompt, int32_t T_enc,
                                        int32_t prefix, int32_t suffix, bool use_flash, bool last_only) {
  VoxtralPrefillGraph g;
  if (ctx == nullptr || T_prompt < 1 || T_enc < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)", T_prompt, T_enc);
    return g;
  }
  if (prefix < 0 || suffix < 0 || static_cast<int64_t>(prefix) + T_enc + suffix != T_prompt) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)",
               prefix, T_enc, suffix, T_prompt);
    return g;
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral decoder: kv_cache not initialized");
    return g;
  }
  if (kv.n_ctx < T_prompt) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt,
               kv.n_ctx);
    return g;
  }
  ggml_tensor* ids = input1d(ctx, GGML_TYPE_I32, T_prompt, "dec.input_ids");
  ggml_tensor* enc = input(ctx, GGML_TYPE_F32, hp.hidden_size, T_enc, "dec.enc_out");
  ggml_tensor* positions = input1d(ctx, GGML_TYPE_I32, T_prompt, "dec.positions");
  ggml_tensor* mask = input(ctx, GGML_TYPE_F16, T_prompt, T_prompt, "dec.attn_mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* tokens = tensor_set_name(ggml_get_rows(ctx, w.token_embd, ids), "dec.token_emb");
  debug_keep_tensor(tokens);
  ggml_tensor* x = tensor_set_name(splice(ctx, tokens, enc, prefix, T_enc, suffix), "dec.audio_injected");
  debug_keep_tensor(x);
  ggml_tensor* injected = x;

  const causal_lm::BlockHparams bh = block_hparams(hp);
  const int32_t n_layers = hp.dec_n_layers;
  const int32_t mid = n_layers / 2;
  for (int32_t l = 0; l < n_layers; ++l) {
    const bool last = l == n_layers - 1;
    x = causal_lm::block_prefill(ctx, graph, x, w.dec_layers[static_cast<size_t>(l)].block(), bh, kv, l,
                                 T_prompt, mask, positions, use_flash, last && last_only, 0, 1);
    if (x == nullptr) return VoxtralPrefillGraph{};
    if (l == 0 || l == mid || last) {
      const std::string name = "dec.block." + std::to_string(l) + ".out";
      tensor_set_name(x, name.c_str());
      debug_keep_tensor(x);
    }
    if (l == 0) g.block0_out = x;
    if (l == mid) g.mid_out = x;
    if (last && l != mid) g.last_out = x;
  }
  ggml_tensor* normed = tensor_set_name(final_norm(ctx, x, w, hp), "dec.out_before_head");
  debug_keep_tensor(normed);
  ggml_tensor* row = last_only ? normed : rows_of(ctx, normed, T_prompt - 1, 1);
  ggml_tensor* logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.output, row), hp.vocab_size);
  tensor_set_name(logits, "dec.logits_raw");
  debug_keep_tensor(logits);
  ggml_set_output(logits);

  ggml_build_forward_expand(graph, logits);
  for (ggml_tensor* t : {tokens, injected, g.block0_out, g.mid_out, g.last_out, normed})
    if (t != nullptr) ggml_build_forward_expand(graph, t);
  g.input_ids = ids;
  g.enc_out = enc;
  g.positions = positions;
  g.attn_mask = mask;
  g.token_emb = tokens;
  g.audio_injected = injected;
  g.out_before_head = normed;
  g.logits = logits;
  g.graph = graph;
  g.T_prompt = T_prompt;
  g.T_enc = T_enc;
  g.prefix = prefix;
  g.suffix = suffix;
  return g;
}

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
  if (kv.n_ctx < max_n_kv) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
               kv.n_ctx);
    return g;
  }
  ggml_tensor* ids = nullptr;
  if (n_prefix + n_suffix >= 1) ids = input1d(ctx, GGML_TYPE_I32, T_chunk, "dec.chunk.input_ids");
  ggml_tensor* enc =
      n_audio >= 1 ? input(ctx, GGML_TYPE_F32, hp.hidden_size, n_audio, "dec.chunk.enc_out") : nullptr;
  ggml_tensor* positions = input1d(ctx, GGML_TYPE_I32, T_chunk, "dec.chunk.positions");
  ggml_tensor* rows = input1d(ctx, GGML_TYPE_I64, T_chunk, "dec.chunk.kv_idx");
  ggml_tensor* mask = input(ctx, GGML_TYPE_F16, max_n_kv, T_chunk, "dec.chunk.attn_mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* tokens = ids != nullptr ? ggml_get_rows(ctx, w.token_embd, ids) : nullptr;
  ggml_tensor* x = splice(ctx, tokens, enc, n_prefix, n_audio, n_suffix);
  const causal_lm::BlockHparams bh = block_hparams(hp);
  x = causal_lm::stack_prefill_chunk(ctx, graph, x, w.dec_layers, bh, kv, T_chunk, max_n_kv, mask, positions,
                                     rows, use_flash);
  if (x == nullptr) return VoxtralChunkGraph{};
  if (is_last) {
    ggml_tensor* row = rows_of(ctx, final_norm(ctx, x, w, hp), T_chunk - 1, 1);
    g.logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.output, row), hp.vocab_size);
    tensor_set_name(g.logits, "dec.logits_raw");
    debug_keep_tensor(g.logits);
    ggml_set_output(g.logits);
    ggml_build_forward_expand(graph, g.logits);
  } else {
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

VoxtralStepGraph build_step_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                  const causal_lm::KvCache& kv, int32_t max_n_kv, bool use_flash) {
  return causal_lm::build_step_graph(ctx, decoder_model(w, hp), kv, max_n_kv, use_flash, "voxtral step");
}

VoxtralPrefillBatchGraph build_prefill_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                                     const VoxtralHParams& hp, const causal_lm::KvCache& kv,
                                                     int32_t T, int32_t T_audio_max, int32_t n_batch,
                                                     bool use_flash) {
  return causal_lm::checked_batched_prompt_graph(ctx, decoder_model(w, hp), kv, T, T_audio_max, n_batch,
                                                 use_flash, "voxtral prefill(batched)",
                                                 {"voxtral prefill(batched)", false});
}

VoxtralStepBatchGraph build_step_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                               const VoxtralHParams& hp, const causal_lm::KvCache& kv,
                                               int32_t max_n_kv, int32_t n_batch, bool use_flash) {
  return causal_lm::checked_batched_step_graph(ctx, decoder_model(w, hp), kv, max_n_kv, n_batch, use_flash,
                                               "voxtral step(batched)", {"voxtral step(batched)", false});
}

}  // namespace transcribe::voxtral

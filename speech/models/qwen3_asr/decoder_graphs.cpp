// The decoder graphs: the core's causal-LM blocks over the spliced prompt embeddings, the
// final RMS norm and the tied head.
#include "speech/models/qwen3_asr/decoder_graphs.h"

#include <string>

#include "ggml.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/causal_lm_stack.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"

namespace transcribe::qwen3_asr {
namespace {

constexpr int kPrefillGraphNodes = 16384;
constexpr int kStepGraphNodes = 8192;

causal_lm::BlockHparams block_hparams(const QwenAsrHParams& hp) {
  return causal_lm::rotary_block(hp.dec_n_heads, hp.dec_n_kv_heads, hp.head_dim, hp.max_position_embeddings,
                                 hp.rms_norm_eps, hp.rope_theta);
}

causal_lm::DecoderModel decoder_model(const QwenAsrWeights& w, const QwenAsrHParams& hp) {
  return causal_lm::decoder_model_of(w, block_hparams(hp));
}

// Rows [first, first + n) of a [width, rows] tensor.
ggml_tensor* rows_of(ggml_context* ctx, ggml_tensor* t, int64_t first, int64_t n) {
  return ggml_view_2d(ctx, t, t->ne[0], n, t->nb[1], static_cast<size_t>(first) * t->nb[1]);
}

ggml_tensor* input1d(ggml_context* ctx, ggml_type type, int64_t ne0, const char* name) {
  ggml_tensor* t = ggml_new_tensor_1d(ctx, type, ne0);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor* input2d(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, const char* name) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

}  // namespace

QwenAsrPrefillGraph build_prefill_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                        const causal_lm::KvCache& kv, int32_t T_prompt, int32_t T_enc,
                                        int32_t prefix_len, int32_t suffix_len, uint32_t flags) {
  QwenAsrPrefillGraph g;
  if (ctx == nullptr || T_prompt <= 0 || T_enc <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", T_prompt,
               T_enc);
    return g;
  }
  if (prefix_len < 0 || suffix_len < 0 || static_cast<int64_t>(prefix_len) + T_enc + suffix_len != T_prompt) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)", prefix_len,
               T_enc, suffix_len, T_prompt);
    return g;
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: kv_cache not initialized");
    return g;
  }
  if (kv.n_ctx < T_prompt) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt,
               kv.n_ctx);
    return g;
  }
  const bool use_flash = (flags & kPrefillFlash) != 0;
  const bool last_only = (flags & kPrefillLastRowOnly) != 0;
  ggml_tensor* ids = input1d(ctx, GGML_TYPE_I32, T_prompt, "dec.input_ids");
  ggml_tensor* enc = input2d(ctx, GGML_TYPE_F32, hp.output_dim, T_enc, "dec.enc_out");
  ggml_tensor* positions = input1d(ctx, GGML_TYPE_I32, T_prompt, "dec.positions");
  ggml_tensor* mask = input2d(ctx, GGML_TYPE_F16, T_prompt, T_prompt, "dec.attn_mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* tokens = tensor_set_name(ggml_get_rows(ctx, w.token_embd, ids), "dec.token_emb");
  debug_keep_tensor(tokens);
  // The placeholders' own embeddings are dropped; the audio rows take their places.
  ggml_tensor* x = nullptr;
  auto append = [&](ggml_tensor* part) { x = x == nullptr ? part : ggml_concat(ctx, x, part, 1); };
  if (prefix_len > 0) append(rows_of(ctx, tokens, 0, prefix_len));
  append(enc);
  if (suffix_len > 0) append(rows_of(ctx, tokens, static_cast<int64_t>(prefix_len) + T_enc, suffix_len));
  x = tensor_set_name(ggml_cont(ctx, x), "dec.audio_injected");
  debug_keep_tensor(x);
  ggml_tensor* injected = x;

  const causal_lm::BlockHparams bh = block_hparams(hp);
  const int32_t n_layers = hp.dec_n_layers;
  for (int32_t l = 0; l < n_layers; ++l) {
    const bool last = l == n_layers - 1;
    x = causal_lm::block_prefill(ctx, graph, x, w.dec_layers[static_cast<size_t>(l)].block(), bh, kv, l,
                                 T_prompt, mask, positions, use_flash, last && last_only, 0, 1);
    if (x == nullptr) return QwenAsrPrefillGraph{};
    if (l == 0 || last) {
      const std::string name = "dec.block." + std::to_string(l) + ".out";
      tensor_set_name(x, name.c_str());
      debug_keep_tensor(x);
      if (l == 0)
        g.block0_out = x;
      else
        g.block_last_out = x;
    }
  }
  ggml_tensor* normed = tensor_set_name(ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm),
                                        "dec.out_before_head");
  debug_keep_tensor(normed);
  ggml_tensor* row = last_only ? normed : rows_of(ctx, normed, T_prompt - 1, 1);
  ggml_tensor* logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, row), hp.vocab_size);
  tensor_set_name(logits, "dec.logits_raw");
  debug_keep_tensor(logits);
  ggml_set_output(logits);

  ggml_build_forward_expand(graph, logits);
  for (ggml_tensor* t : {tokens, injected, g.block0_out, g.block_last_out, normed})
    if (t != nullptr) ggml_build_forward_expand(graph, t);
  g.input_ids = ids;
  g.enc_out = enc;
  g.positions = positions;
  g.attn_mask = mask;
  g.logits = logits;
  g.token_emb = tokens;
  g.audio_injected = injected;
  g.out_before_head = normed;
  g.graph = graph;
  g.T_prompt = T_prompt;
  g.T_enc = T_enc;
  g.prefix_len = prefix_len;
  g.suffix_len = suffix_len;
  return g;
}

QwenAsrStepGraph build_step_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                  const causal_lm::KvCache& kv, int32_t max_n_kv, bool use_flash) {
  return causal_lm::build_step_graph(ctx, decoder_model(w, hp), kv, max_n_kv, use_flash, "qwen3_asr step");
}

QwenAsrPrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                       const QwenAsrHParams& hp, const causal_lm::KvCache& kv,
                                                       int32_t Tm, int32_t T_enc_max, int32_t B,
                                                       bool use_flash) {
  QwenAsrPrefillGraphBatched g;
  if (ctx == nullptr || Tm <= 0 || T_enc_max <= 0 || B <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)", Tm,
               T_enc_max, B);
    return g;
  }
  if (kv.k == nullptr || kv.n_seq != B) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): kv_cache mismatch");
    return g;
  }
  if (!use_flash) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): requires use_flash");
    return g;
  }
  if (kv.n_ctx < Tm) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", Tm, kv.n_ctx);
    return g;
  }
  int32_t failed = -1;
  g = causal_lm::build_batched_prompt_graph(ctx, decoder_model(w, hp), kv, Tm, T_enc_max, B, use_flash,
                                            {"qwen3_asr prefill(batched)", true}, &failed);
  if (g.graph == nullptr && failed >= 0)
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): block %d failed", failed);
  return g;
}

QwenAsrStepGraphBatched build_step_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                 const QwenAsrHParams& hp, const causal_lm::KvCache& kv,
                                                 int32_t max_n_kv, int32_t B, bool use_flash) {
  QwenAsrStepGraphBatched g;
  if (ctx == nullptr || max_n_kv <= 0 || B <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)",
               max_n_kv, B);
    return g;
  }
  if (kv.k == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): kv_cache not initialized");
    return g;
  }
  if (kv.n_seq != B) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", kv.n_seq, B);
    return g;
  }
  if (kv.n_ctx < max_n_kv) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d", max_n_kv,
               kv.n_ctx);
    return g;
  }
  if (!use_flash) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): requires use_flash");
    return g;
  }
  int32_t failed = -1;
  g = causal_lm::build_batched_step_graph(ctx, decoder_model(w, hp), kv, max_n_kv, B, use_flash,
                                          {"qwen3_asr step(batched)", true}, &failed);
  if (g.graph == nullptr && failed >= 0)
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): block %d build failed", failed);
  return g;
}

}  // namespace transcribe::qwen3_asr

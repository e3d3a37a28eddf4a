// Several utterances: with flash attention in the decoder every phase runs once for the
// whole batch (front ends in parallel, one encoder graph, one prefill graph, lock-step
// greedy decoding on one step graph); otherwise one utterance after another through run.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/causal_lm.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/env.h"
#include "speech/core/gguf_load.h"
#include "speech/core/log.h"
#include "speech/core/run.h"
#include "speech/core/session_batch.h"
#include "speech/models/qwen3_asr/decoder_graphs.h"
#include "speech/models/qwen3_asr/encoder.h"
#include "speech/models/qwen3_asr/model.h"
#include "speech/models/qwen3_asr/prompt.h"
#include "speech/models/qwen3_asr/run.h"
#include "speech/models/qwen3_asr/session.h"

namespace transcribe::qwen3_asr {
namespace {

constexpr size_t kPrefillContextMiB = 32;
constexpr size_t kStepContextMiB = 16;

UtteranceResult status_only(transcribe_status status) {
  UtteranceResult r;
  r.status = status;
  return r;
}

transcribe_status run_batch_serial(QwenAsrSession& s, const float* const* samples, const int32_t* n_samples,
                                   int32_t n, const transcribe_run_params* params) {
  bool any_truncated = false;
  for (int32_t i = 0; i < n; ++i) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    session_clear_results(&s);
    s.truncated = false;
    s.frontend_us = s.encode_us = s.decode_us = 0;
    const transcribe_status st = samples[i] == nullptr || n_samples[i] < 1
                                     ? TRANSCRIBE_ERR_INVALID_ARGUMENT
                                     : run(&s, samples[i], n_samples[i], params);
    if (st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED)
      utterance_results_push_back(&s, snapshot_utterance_result(&s, st));
    else
      utterance_results_push_back(&s, status_only(st));
    any_truncated = any_truncated || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  }
  s.truncated = any_truncated;
  return TRANSCRIBE_OK;
}

// Per-utterance state of the batched path.
struct Utterance {
  bool valid = false;
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  int32_t t_enc = 0;
  std::vector<float> embeddings;
  std::vector<int32_t> prompt;
  int32_t prompt_len = 0;
  int32_t first = 0;
  std::vector<int32_t> tokens;
};

transcribe_status ensure_batched_cache(QwenAsrSession& s, const QwenAsrModel& m, int32_t n,
                                       int32_t capacity) {
  if (s.kv_batched.buffer != nullptr && s.kv_batched_n == n && s.kv_batched_capacity == capacity) {
    ggml_backend_buffer_clear(s.kv_batched.buffer, 0);
    return TRANSCRIBE_OK;
  }
  causal_lm::kv_free(s.kv_batched);
  s.kv_batched_n = s.kv_batched_capacity = 0;
  const QwenAsrHParams& hp = m.hparams;
  if (!causal_lm::kv_init_batched(s.kv_batched, m.selection.primary, capacity, hp.dec_n_kv_heads, hp.head_dim,
                                  hp.dec_n_layers, n, kv_type_for(s))) {
    log_printf(
        TRANSCRIBE_LOG_ERROR,
        "qwen3_asr run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xE2\x80\x94 out "
        "of memory. Lower transcribe_session_params.n_ctx or the batch size.",
        capacity, n);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  s.kv_batched_n = n;
  s.kv_batched_capacity = capacity;
  return TRANSCRIBE_OK;
}

// Every valid prompt through one graph; each valid utterance's first token from its last row.
transcribe_status prefill_batched(QwenAsrSession& s, const QwenAsrModel& m, std::vector<Utterance>& utts,
                                  int32_t prefix_len) {
  const QwenAsrHParams& hp = m.hparams;
  int32_t Tm = 0, Te = 0;
  for (const Utterance& u : utts)
    if (u.valid) {
      Tm = std::max(Tm, u.prompt_len);
      Te = std::max(Te, u.t_enc);
    }
  if (Tm == 0) return TRANSCRIBE_OK;
  const int32_t n = static_cast<int32_t>(utts.size());
  if (new_compute_ctx(s, kPrefillContextMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  const QwenAsrPrefillGraphBatched g = build_prefill_graph_batched(
      s.graph_ctx, m.weights, hp, s.kv_batched, Tm, std::max(1, Te), n, s.decoder_use_flash);
  if (g.graph == nullptr || !allocate_graph(s, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;

  std::vector<causal_lm::BatchedPrompt> prompts(utts.size());
  for (size_t u = 0; u < utts.size(); ++u) {
    const Utterance& x = utts[u];
    prompts[u] = {x.prompt.data(), x.embeddings.data(), x.prompt_len, prefix_len, x.t_enc, x.valid};
  }
  causal_lm::upload_batched_prompts(g, prompts, hp.hidden_size);
  if (compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<int32_t> first(utts.size(), 0);
  ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  for (size_t u = 0; u < utts.size(); ++u) utts[u].first = first[u];
  return TRANSCRIBE_OK;
}

// One record from an utterance's generated tokens.
UtteranceResult batch_result(const QwenAsrModel& m, std::vector<int32_t> tokens, bool forced,
                             int32_t n_samples) {
  UtteranceResult r;
  if (!tokens.empty() && tokens.back() == m.hparams.eos_id) tokens.pop_back();
  r.raw_text = m.tokenizer.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
  AnswerLine answer = read_answer(r.raw_text, !forced);
  r.text = std::move(answer.transcript);
  r.language = std::move(answer.language);
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  r.valid = true;
  SegmentResult segment;
  segment.text = r.text;
  segment.t0_ms = 0;
  segment.t1_ms =
      m.hparams.sample_rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / m.hparams.sample_rate : 0;
  r.segments.push_back(segment);
  return r;
}

transcribe_status run_batch_batched(QwenAsrSession& s, const QwenAsrModel& m, const float* const* samples,
                                    const int32_t* n_samples, int32_t n,
                                    const transcribe_run_params* params) {
  debug_dump_init();
  const QwenAsrHParams& hp = m.hparams;
  const bool forced = params != nullptr && params->language != nullptr && params->language[0] != '\0';
  std::vector<int32_t> hint;
  if (forced && build_language_hint(m.tokenizer, params->language, hint) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;

  const int64_t t_pass = ggml_time_us();
  int64_t mel_us = 0, encode_us = 0;
  std::vector<uint8_t> valid;
  std::vector<std::vector<float>> embeddings;
  std::vector<int32_t> t_enc;
  TRANSCRIBE_TRY(
      encode_all_batched(s, m, samples, n_samples, n, valid, embeddings, t_enc, mel_us, encode_us));
  const int64_t pass_us = ggml_time_us() - t_pass;

  std::vector<Utterance> utts(static_cast<size_t>(n));
  const int32_t L = context_limit(s, m);
  int32_t Tm = 0, prefix_len = 0;
  std::vector<int64_t> placeholders;
  for (int32_t i = 0; i < n; ++i) {
    Utterance& u = utts[static_cast<size_t>(i)];
    if (valid[static_cast<size_t>(i)] == 0) continue;
    u.t_enc = t_enc[static_cast<size_t>(i)];
    u.embeddings = std::move(embeddings[static_cast<size_t>(i)]);
    build_prompt(hp, m.chat, u.t_enc, forced ? &hint : nullptr, u.prompt, placeholders);
    u.prompt_len = static_cast<int32_t>(u.prompt.size());
    prefix_len = static_cast<int32_t>(placeholders.front());
    if (static_cast<int64_t>(L) < static_cast<int64_t>(u.prompt_len) + kGenerationBudget) {
      log_printf(
          TRANSCRIBE_LOG_ERROR,
          "qwen3_asr run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens exceed "
          "the %d-token context. See transcribe_capabilities.max_audio_ms.",
          i, u.t_enc, u.prompt_len - u.t_enc, L);
      u.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
      continue;
    }
    u.valid = true;
    u.status = TRANSCRIBE_OK;
    Tm = std::max(Tm, u.prompt_len);
  }
  if (Tm == 0) {
    for (const Utterance& u : utts) utterance_results_push_back(&s, status_only(u.status));
    return TRANSCRIBE_OK;
  }

  const int32_t n_kv = kv_window(static_cast<int64_t>(Tm) + kGenerationBudget, L);
  TRANSCRIBE_TRY(ensure_batched_cache(s, m, n, n_kv));
  const int64_t t_prefill = ggml_time_us();
  TRANSCRIBE_TRY(prefill_batched(s, m, utts, prefix_len));
  const int64_t prefill_us = ggml_time_us() - t_prefill;

  causal_lm::BatchedDecodeState state;
  state.active.assign(utts.size(), 0);
  state.last_token.assign(utts.size(), 0);
  state.n_past.assign(utts.size(), 0);
  std::vector<std::vector<int32_t>> tokens(utts.size());
  int32_t n_valid = 0;
  for (size_t i = 0; i < utts.size(); ++i) {
    const Utterance& u = utts[i];
    if (!u.valid) continue;
    ++n_valid;
    state.active[i] = 1;
    state.last_token[i] = u.first;
    state.n_past[i] = u.prompt_len;
    tokens[i] = {u.first};
  }

  if (new_compute_ctx(s, kStepContextMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  const QwenAsrStepGraphBatched g =
      build_step_graph_batched(s.graph_ctx, m.weights, hp, s.kv_batched, n_kv, n, s.decoder_use_flash);
  if (g.graph == nullptr || !allocate_graph(s, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  use_run_threads(s, GraphSize::window, nullptr);
  const causal_lm::BatchedStepIO io = g.io();
  causal_lm::DecodeStats stats;
  std::vector<uint8_t> truncated;
  TRANSCRIBE_TRY(causal_lm::greedy_decode_batched(&s, s.sched, io, n, n_kv, hp.eos_id, kGenerationBudget,
                                                  state, tokens, &stats, &truncated));

  const int64_t share = std::max(n_valid, 1);
  for (size_t i = 0; i < utts.size(); ++i) {
    const Utterance& u = utts[i];
    if (!u.valid) {
      utterance_results_push_back(&s, status_only(u.status));
      continue;
    }
    UtteranceResult r = batch_result(m, tokens[i], forced, n_samples[i]);
    const bool cut = i < truncated.size() && truncated[i] != 0;
    if (cut) s.truncated = true;
    r.status = cut ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
    r.frontend_us = mel_us / share;
    r.encode_us = encode_us / share;
    r.decode_us = stats.elapsed_us / share;
    utterance_results_push_back(&s, std::move(r));
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(
        TRANSCRIBE_LOG_DEBUG,
        "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  "
        "enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 batched "
        "graph: build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
        n, n_valid, n_kv, stats.steps, n_valid, pass_us / 1000.0, mel_us / 1000.0, encode_us / 1000.0,
        prefill_us / 1000.0, stats.elapsed_us / 1000.0,
        stats.steps > 0 ? stats.elapsed_us / 1000.0 / stats.steps : 0.0);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples,
                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<QwenAsrSession*>(session);
  const auto& m = *static_cast<const QwenAsrModel*>(session->model);
  if (m.selection.backends.empty() || !m.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  try {
    if (!s.decoder_use_flash || n == 1 || debug_dump_init())
      return run_batch_serial(s, samples, n_samples, n, params);
    return run_batch_batched(s, m, samples, n_samples, n, params);
  } catch (const std::bad_alloc&) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "qwen3_asr run_batch: host buffer allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
}

}  // namespace transcribe::qwen3_asr

// What the audio-language families' batched runs share after their own front ends and
// encoders: the key/value caches kept between runs, and each utterance's record with its
// share of the batch's times.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/batch_extent.h"
#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/causal_lm_session.h"
#include "speech/core/causal_lm_single.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/model.h"
#include "speech/core/run.h"
#include "speech/core/session_batch.h"
#include "speech/core/session_compute.h"
#include "speech/core/session_graph.h"
#include "speech/core/whole_text.h"

namespace transcribe::causal_lm {

// Positions for `need`: 1024 doubled until they hold it, at most `cap`.
int32_t doubled_positions(int64_t need, int32_t cap);

// The session's one-utterance cache holding at least `positions`, cleared: the one it has
// when it is large enough, otherwise made afresh. False when it cannot be made.
bool reuse_single_cache(CausalLmSession& session, ggml_backend_t backend, int32_t positions,
                        const CacheDims& dims);

// The batched cache for `n_seq` sequences of `n_ctx` positions: the one the last batch made,
// cleared, when it has that shape, otherwise made afresh. False when it cannot be made.
bool reuse_batched_cache(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_seq,
                         const CacheDims& dims, int32_t kv_type);

// The same for the session's batched cache, whose shape the session records (0 when it
// could not be made).
bool reuse_batched_cache(CausalLmSession& session, ggml_backend_t backend, int32_t n_ctx, int32_t n_seq,
                         const CacheDims& dims);

// The same; when the cache cannot be made, status 7 after "<family> run_batch: batched KV
// cache allocation failed (n_ctx=N x B utterances) — out of memory. Lower
// transcribe_session_params.n_ctx or the batch size."
transcribe_status batched_cache(CausalLmSession& session, ggml_backend_t backend, int32_t n_ctx,
                                int32_t n_seq, const CacheDims& dims, const char* family);

// Uploads the prompts to an allocated batched prefill graph, computes it (its time added to
// `compute_us` when given) and starts the lock-step decode from each active prompt's first
// token; status 4 when the compute fails.
inline transcribe_status prefill_prompts(transcribe_session& s, const BatchedPromptGraph& g,
                                         const std::vector<BatchedPrompt>& prompts, int64_t hidden,
                                         BatchedDecodeState& state, std::vector<std::vector<int32_t>>& tokens,
                                         int64_t* compute_us = nullptr) {
  upload_batched_prompts(g, prompts, hidden);
  const int64_t t0 = ggml_time_us();
  if (compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (compute_us != nullptr) *compute_us += ggml_time_us() - t0;
  start_batched_decode(g, prompts, state, tokens);
  return TRANSCRIBE_OK;
}

// One prefill over every active prompt, on the graph `build(ctx)` adds to a fresh graph
// context of `mib` MiB; status 4 when the context, the graph or its compute fails. Each
// active prompt's first token starts the lock-step decode.
template <class Build>
transcribe_status prefill_batch(transcribe_session& s, size_t mib, Build build,
                                const std::vector<BatchedPrompt>& prompts, int64_t hidden,
                                BatchedDecodeState& state, std::vector<std::vector<int32_t>>& tokens) {
  if (!new_compute_ctx(s, mib * 1024 * 1024)) return TRANSCRIBE_ERR_GGUF_LOAD;
  const BatchedPromptGraph g = build(s.graph_ctx);
  if (g.graph == nullptr || !allocate_graph(s, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  return prefill_prompts(s, g, prompts, hidden, state, tokens);
}

// Lock-step greedy decoding from `state` on the allocated step graph `io` names, on the run's
// threads.
inline transcribe_status decode_lockstep(transcribe_session& s, const BatchedStepIO& io, int32_t n_seq,
                                         int32_t n_kv, int32_t end_token, int32_t max_tokens,
                                         const BatchedDecodeState& state,
                                         std::vector<std::vector<int32_t>>& tokens, DecodeStats& stats,
                                         std::vector<uint8_t>& truncated) {
  use_run_threads(s, GraphSize::window, nullptr);
  return greedy_decode_batched(&s, s.sched, io, n_seq, n_kv, end_token, max_tokens, state, tokens, &stats,
                               &truncated);
}

// The same on the step graph `build(ctx)` adds to a fresh graph context of `mib` MiB (status
// 4 when it cannot be made).
template <class Build>
transcribe_status decode_batch(transcribe_session& s, size_t mib, Build build, int32_t n_seq, int32_t n_kv,
                               int32_t end_token, int32_t max_tokens, const BatchedDecodeState& state,
                               std::vector<std::vector<int32_t>>& tokens, DecodeStats& stats,
                               std::vector<uint8_t>& truncated) {
  if (!new_compute_ctx(s, mib * 1024 * 1024)) return TRANSCRIBE_ERR_GGUF_LOAD;
  const BatchedStepGraph g = build(s.graph_ctx);
  if (g.graph == nullptr || !allocate_graph(s, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  return decode_lockstep(s, g.io(), n_seq, n_kv, end_token, max_tokens, state, tokens, stats, truncated);
}

// Whether utterance `k`'s prompt of `T_prompt` rows, `T_audio` of them audio, leaves
// `reserve` positions for its output within `context`; otherwise false after "<family>
// run_batch: utterance K input too long — A audio + P prompt tokens leave no room for output
// within the C-token context (need N). Shorten the audio (see
// transcribe_capabilities.max_audio_ms) or split it."
bool batch_prompt_fits(const char* family, int32_t k, int32_t T_audio, int32_t T_prompt, int32_t reserve,
                       int32_t context);

// The same for an utterance with `T_audio`, `prompt`, `active` and `status`: active when its
// prompt fits, otherwise status 11 after the message.
template <class Utterance>
bool admit_prompt(Utterance& u, const char* family, int32_t k, int32_t reserve, int32_t context) {
  const bool fits =
      batch_prompt_fits(family, k, u.T_audio, static_cast<int32_t>(u.prompt.size()), reserve, context);
  if (fits)
    u.active = true;
  else
    u.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
  return fits;
}

// The batch's totals, shared evenly among the utterances that were decoded.
struct BatchTimes {
  int64_t frontend_us = 0;
  int64_t encode_us = 0;
  int64_t decode_us = 0;
  int32_t n_decoded = 1;
};

// Whether utterance `k`'s decode was cut by the batched decoder's limits.
bool was_cut(const std::vector<uint8_t>& truncated, size_t k);

// Pushes a decoded utterance's record: status 18 when `cut` (the session's truncated flag
// then set), 0 otherwise, and its share of the times.
void push_decoded(transcribe_session& session, UtteranceResult record, bool cut, const BatchTimes& times);

// Every utterance's record in order, over utterances with `active` and `status`: its status
// alone when it was left out, otherwise `record(k, tokens[k])` with its share of the times
// (status 18 when its decode was cut).
template <class Utterance, class Record>
void push_batch_records(transcribe_session& s, const std::vector<Utterance>& u,
                        std::vector<std::vector<int32_t>>& tokens, const std::vector<uint8_t>& truncated,
                        const BatchTimes& times, Record record) {
  for (size_t k = 0; k < u.size(); ++k) {
    if (!u[k].active) {
      utterance_results_push_back(&s, status_record(u[k].status));
      continue;
    }
    push_decoded(s, record(k, tokens[k]), was_cut(truncated, k), times);
  }
}

// The statuses alone of a batch none of whose utterances was left to decode.
template <class Utterance>
void push_batch_statuses(transcribe_session& s, const std::vector<Utterance>& u) {
  for (const Utterance& x : u) utterance_results_push_back(&s, status_record(x.status));
}

// What the spliced batch reads of an utterance: whether it is decoded (otherwise its status
// alone is recorded), its prompt and the audio rows spliced into it. Families add what their
// front ends and encoders keep.
struct SplicedUtterance {
  bool active = false;
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> audio;  // T_audio rows
  int32_t T_audio = 0;
  std::vector<int32_t> prompt;
};

// How a family's spliced prompts go through the batched decoder.
struct SplicedBatch {
  const char* family = "";  // names the cache's failure
  CacheDims dims;
  int32_t context = 0;   // positions the session may use
  int32_t reserve = 0;   // tokens each utterance may generate
  int32_t audio_at = 0;  // where the audio rows start in every prompt
  int64_t hidden = 0;
  int32_t end_token = -1;
  size_t prefill_mib = 32;
  size_t step_mib = 16;
};

// A family's batched graph builders and what they read.
template <class Weights, class HParams>
struct SplicedGraphs {
  const Weights& weights;
  const HParams& hparams;
  BatchedPromptGraph (*prefill)(ggml_context*, const Weights&, const HParams&, const KvCache&, int32_t T,
                                int32_t A_max, int32_t n_batch, bool use_flash);
  BatchedStepGraph (*step)(ggml_context*, const Weights&, const HParams&, const KvCache&, int32_t max_n_kv,
                           int32_t n_batch, bool use_flash);
};

// The spliced batch of a family whose hyperparameters give its cache's dims, `hidden_size`
// and `eos_id`, on the default graph context sizes.
template <class HParams>
SplicedBatch spliced_batch(const char* family, const HParams& hp, int32_t context, int32_t reserve,
                           int32_t audio_at) {
  return {.family = family,
          .dims = decoder_cache_dims(hp),
          .context = context,
          .reserve = reserve,
          .audio_at = audio_at,
          .hidden = hp.hidden_size,
          .end_token = hp.eos_id};
}

// What the decode of a batch took, for the families' profile lines.
struct SplicedBatchRun {
  int32_t n_kv = 0;
  int64_t prefill_us = 0;
  DecodeStats stats;
};

// The decoder half of a batch over utterances with `active`, `status`, `prompt`, `audio` and
// `T_audio`: the batched cache for the longest prompt and the reserve, one prefill and
// lock-step greedy decoding on the family's graphs (flash attention as the session's decoder
// chooses), then every utterance's record in order: its status alone when it was left out,
// otherwise `record(k, tokens)` with its share of the times. With no utterance left, only the
// statuses.
template <class Utterance, class Weights, class HParams, class Record>
transcribe_status decode_spliced_batch(CausalLmSession& s, ggml_backend_t backend,
                                       const std::vector<Utterance>& u, const SplicedBatch& b,
                                       const SplicedGraphs<Weights, HParams>& graphs, int64_t frontend_us,
                                       int64_t encode_us, Record record, SplicedBatchRun* run = nullptr) {
  const BatchExtent extent = active_extent(u);
  if (extent.n_active == 0) {
    push_batch_statuses(s, u);
    return TRANSCRIBE_OK;
  }
  const int32_t n = static_cast<int32_t>(u.size());
  SplicedBatchRun r;
  r.n_kv = doubled_positions(static_cast<int64_t>(extent.T_max) + b.reserve, b.context);
  TRANSCRIBE_TRY(batched_cache(s, backend, r.n_kv, n, b.dims, b.family));
  BatchedDecodeState state;
  std::vector<std::vector<int32_t>> tokens;
  const int64_t t_prefill = ggml_time_us();
  TRANSCRIBE_TRY(prefill_batch(
      s, b.prefill_mib,
      [&](ggml_context* ctx) {
        return graphs.prefill(ctx, graphs.weights, graphs.hparams, s.kv_batched, extent.T_max,
                              std::max(extent.A_max, 1), n, s.decoder_use_flash);
      },
      batched_prompts(u, b.audio_at), b.hidden, state, tokens));
  r.prefill_us = ggml_time_us() - t_prefill;
  std::vector<uint8_t> truncated;
  TRANSCRIBE_TRY(decode_batch(
      s, b.step_mib,
      [&](ggml_context* ctx) {
        return graphs.step(ctx, graphs.weights, graphs.hparams, s.kv_batched, r.n_kv, n, s.decoder_use_flash);
      },
      n, r.n_kv, b.end_token, b.reserve, state, tokens, r.stats, truncated));
  push_batch_records(s, u, tokens, truncated, {frontend_us, encode_us, r.stats.elapsed_us, extent.n_active},
                     record);
  if (run != nullptr) *run = r;
  return TRANSCRIBE_OK;
}

// decode_spliced_batch on the model's primary backend for a family whose every record is an
// utterance's whole text (`decode_text(m, tokens)`) over its whole audio of `n_samples[k]`
// samples.
template <class Utterance, class Model, class Weights, class HParams>
transcribe_status decode_whole_audio_batch(CausalLmSession& s, const Model& m,
                                           const std::vector<Utterance>& u, const SplicedBatch& b,
                                           const SplicedGraphs<Weights, HParams>& graphs,
                                           const int32_t* n_samples, int64_t frontend_us, int64_t encode_us) {
  const auto record = [&](size_t k, const std::vector<int32_t>& tokens) {
    return whole_audio_record(decode_text(m, tokens), n_samples[k], graphs.hparams.sample_rate);
  };
  return decode_spliced_batch(s, m.selection.primary, u, b, graphs, frontend_us, encode_us, record);
}

// The run_batch slot of a family whose batched path wants flash attention (`session.*flash`)
// and starts the dump switch itself: the utterances one at a time through `run` without it,
// with one utterance, or while dumping, otherwise `batched(session, model, samples,
// n_samples, n, params)`, either under with_host_buffers; status 1 when batch_session refuses
// the call.
template <class Session, class Model, class Batched>
transcribe_status run_batch_on_host_buffers(const char* family, transcribe_session* session, SingleRun run,
                                            const float* const* samples, const int32_t* n_samples, int32_t n,
                                            const transcribe_run_params* params, bool Session::*flash,
                                            Batched batched) {
  auto* s = batch_session<Session, Model>(session, samples, n_samples, n);
  if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return with_host_buffers(family, "run_batch", [&] {
    if (!(s->*flash) || n == 1 || debug_dump_init())
      return run_each_utterance_afresh(s, run, samples, n_samples, n, params);
    return batched(*s, *static_cast<const Model*>(s->model), samples, n_samples, n, params);
  });
}

}  // namespace transcribe::causal_lm

// Several utterances with one prompt: features in parallel, audio encoded one utterance at
// a time, then one batched prefill and one lock-step token loop over a shared cache with a
// sequence per utterance. Falls back to one run per utterance when fused attention is off,
// for a single utterance, or while tensors are being dumped.
#include <algorithm>
#include <new>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/byte_units.h"
#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_batch.h"
#include "speech/core/causal_lm_single.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/env.h"
#include "speech/core/granite_conformer.h"
#include "speech/core/log.h"
#include "speech/core/run.h"
#include "speech/core/session_batch.h"
#include "speech/core/whole_text.h"
#include "speech/models/granite/graphs.h"
#include "speech/models/granite/model.h"
#include "speech/models/granite/prompt.h"
#include "speech/models/granite/run.h"
#include "speech/models/granite/session.h"
#include "speech/models/granite/transcript.h"

// Begins with its own space, so the literals in front of it end without one.
#define GRANITE_OOM " \xE2\x80\x94 out of memory."

namespace transcribe::granite {
namespace {

// Same positional order as the fields of EncodeMessages; the text names the batched caller, so a
// log line shows which path failed.
constexpr EncodeMessages kBatchMessages = {
    "granite encode_one",
    "granite encode_one: compute context allocation failed" GRANITE_OOM,
    "granite encode_one: encoder graph allocation failed" GRANITE_OOM,
    "granite encode_one: projector compute context allocation failed" GRANITE_OOM,
    "granite encode_one: projector graph allocation failed" GRANITE_OOM,
};

// Carries one utterance through the stages. A count of zero marks a failed stage: no rows skips
// the encoding, no audio positions skips the prompt, and status becomes OK only once the prompt is
// admitted.
struct Utterance : causal_lm::SplicedUtterance {
  std::vector<float> rows;
  int32_t n_rows = 0;
};

// Bad audio or an overlong prompt drops only that utterance, while a failed cache, graph or decode
// step ends the whole batch. Indices stay those of the caller throughout, dropped utterances
// included.
transcribe_status run_batched(GraniteSession& s, const GraniteModel& m, const float* const* samples,
                              const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  debug_dump_init();
  const GraniteHParams& hp = m.hparams;
  GranitePrompt prompt;
  // Built once, before any audio work, since all utterances share the params. Whatever the reason
  // for a failure, the batch reports an invalid argument.
  if (build_prompt(m, params, prompt) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<Utterance> utts(static_cast<size_t>(n));
  const int32_t limit = causal_lm::context_limit(s.n_ctx, m.hparams.max_position_embeddings);

  const int64_t t_front = ggml_time_us();
  const int threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  // Each worker writes only to its own utterance, so no lock is needed. The feature code gets one
  // thread per call because the parallelism is already across utterances. Failures are recorded as
  // zero rows, and the callback still returns true.
  parallel_for(n, threads, [&](int i) {
    Utterance& u = utts[static_cast<size_t>(i)];
    if (samples[i] == nullptr || n_samples[i] < 1) return true;
    if (granite_conformer::mel_stack_pairs(*m.frontend, samples[i], n_samples[i], 1, "granite", u.rows,
                                           u.n_rows) != TRANSCRIBE_OK)
      u.n_rows = 0;
    return true;
  });
  const int64_t frontend_us = ggml_time_us() - t_front;

  int64_t encode_us = 0;
  // Serial because encode_audio uses the session's one graph context and scheduler. An abort is
  // noticed between utterances and drops the whole batch.
  for (Utterance& u : utts) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (u.n_rows < 1) continue;
    int64_t us = 0;
    if (encode_audio(s, m, u.rows.data(), u.n_rows, kBatchMessages, u.audio, u.T_audio, us) !=
        TRANSCRIBE_OK) {
      // A failed encoding is treated like missing audio: the batch goes on, and the time spent on
      // it is left out of encode_us.
      u.T_audio = 0;
      continue;
    }
    encode_us += us;
  }

  // M becomes the longest admitted prompt and a_max the most audio positions; the shared prefill
  // graph is sized by these two maxima.
  int32_t M = 0, a_max = 0, n_ok = 0;
  for (int32_t i = 0; i < n; ++i) {
    Utterance& u = utts[static_cast<size_t>(i)];
    if (u.T_audio < 1) continue;
    u.prompt = prompt.prefix;
    u.prompt.insert(u.prompt.end(), static_cast<size_t>(u.T_audio), 0);
    u.prompt.insert(u.prompt.end(), prompt.suffix.begin(), prompt.suffix.end());
    if (!causal_lm::admit_prompt(u, "granite", i, kOutputReserve, limit)) continue;
    u.status = TRANSCRIBE_OK;
    ++n_ok;
    M = std::max(M, static_cast<int32_t>(u.prompt.size()));
    a_max = std::max(a_max, u.T_audio);
  }
  // With nothing to decode the call itself still succeeds; the outcome of each utterance is in its
  // own status.
  if (n_ok == 0) {
    causal_lm::push_batch_statuses(s, utts);
    return TRANSCRIBE_OK;
  }

  // Doubling from 1024 gives few distinct sizes, so later batches are more likely to fit the same
  // cache. A need of 1100 gives 2048, which a context limit of 1500 then cuts to 1500. After that
  // cut the room for output can be smaller than the reserve.
  int64_t capacity = 1024;
  while (capacity < static_cast<int64_t>(M) + kOutputReserve) capacity *= 2;
  capacity = std::min<int64_t>(capacity, limit);
  // Sized for n sequences, not n_ok, so that a sequence number equals the caller's utterance
  // index.
  const bool made =
      causal_lm::reuse_batched_cache(s.kv_batched, m.selection.primary, static_cast<int32_t>(capacity), n,
                                     {hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers}, kv_type_for(s));
  // Both fields go to zero on failure, so the session does not describe a cache it lacks.
  s.kv_batched_n = made ? n : 0;
  s.kv_batched_capacity = made ? static_cast<int32_t>(capacity) : 0;
  if (!made)
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d)" GRANITE_OOM,
                    static_cast<int32_t>(capacity), n);

  if (!new_compute_ctx(s, 64 * kMiB))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "granite run_batch: prefill compute context allocation failed" GRANITE_OOM);
  const GraniteBatchedPrefillOutputs pg = build_prefill_batched_graph(
      s.graph_ctx, m.weights, hp, s.kv_batched, M, std::max(a_max, 1), n, s.use_flash);
  // The batched graph picks the first tokens itself through argmax, where the single run reads the
  // scores back and picks on the host.
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_scheduler(s, m))
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite run: ggml_backend_sched_new failed");
  if (!allocate_graph(s, pg.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "granite run_batch: batched prefill graph allocation failed" GRANITE_OOM);
  // The prefix length is where the audio starts, and it is the same in each prompt because the
  // prefix is shared.
  const std::vector<causal_lm::BatchedPrompt> prompts =
      batched_prompts(utts, static_cast<int32_t>(prompt.prefix.size()));
  int64_t prefill_us = 0;
  causal_lm::BatchedDecodeState state;
  std::vector<std::vector<int32_t>> tokens;
  TRANSCRIBE_TRY(causal_lm::prefill_prompts(s, pg, prompts, hp.dec_hidden, state, tokens, &prefill_us));

  // The session's graph context is taken over for the step graph, so nothing in pg may be used
  // from here on. What the steps need from the prefill is already in state and tokens.
  if (!new_compute_ctx(s, 32 * kMiB))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "granite run_batch: step compute context allocation failed" GRANITE_OOM);
  const int32_t cap = static_cast<int32_t>(capacity);
  const GraniteBatchedStepOutputs sg =
      build_step_batched_graph(s.graph_ctx, m.weights, hp, s.kv_batched, cap, n, s.use_flash);
  if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, sg.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "granite run_batch: batched step graph allocation failed" GRANITE_OOM);
  causal_lm::DecodeStats stats;
  std::vector<uint8_t> truncated;
  // Continues from the state and first tokens left by the prefill. It receives the cache capacity
  // as well as the reserve, since either can end an output.
  TRANSCRIBE_TRY(causal_lm::decode_lockstep(s, sg.io(), n, cap, hp.eos_id, kOutputReserve, state, tokens,
                                            stats, truncated));

  // Times are kept in microseconds and printed in milliseconds. The average per step is guarded
  // because a batch may finish without any step.
  if (env_flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(
        LOG_DEBUG,
        "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
        "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
        n, cap, stats.steps, M, std::max(a_max, 1), frontend_us / 1000.0, encode_us / 1000.0, n,
        prefill_us / 1000.0, stats.elapsed_us / 1000.0,
        stats.steps > 0 ? stats.elapsed_us / 1000.0 / stats.steps : 0.0);

  // Here k is the caller's index, so the sample count matches the tokens. The text is cut at end
  // of text on this side, whereas the single run leaves that token out while decoding.
  const auto record = [&](size_t k, const std::vector<int32_t>& out) {
    UtteranceResult r;
    fill_utterance_result(m, params, causal_lm::text_before_end(m.tokenizer, out, hp.eos_id),
                          audio_end_ms(n_samples[k], hp.sample_rate), r);
    r.valid = true;
    return r;
  };
  // The decode time handed on is that of the step loop; the prefill time appears only in the debug
  // line.
  causal_lm::push_batch_records(s, utts, tokens, truncated, {frontend_us, encode_us, stats.elapsed_us, n_ok},
                                record);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples,
                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  // Passes both paths to the shared helper: run handles one utterance at a time and run_batched
  // the whole batch, with use_flash given as a member pointer so the helper can read it from the
  // session.
  return causal_lm::run_batch_on_host_buffers<GraniteSession, GraniteModel>(
      "granite", session, run, samples, n_samples, n, params, &GraniteSession::use_flash, run_batched);
}

}  // namespace transcribe::granite

// Several utterances: with flash attention in the decoder every phase runs once for the
// whole batch (front ends in parallel, one encoder graph, one prefill graph, lock-step
// greedy decoding on one step graph); otherwise one utterance after another through run.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/batch_extent.h"
#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_batch.h"
#include "speech/core/causal_lm_single.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/env.h"
#include "speech/core/gguf_load.h"
#include "speech/core/log.h"
#include "speech/core/run.h"
#include "speech/core/session_batch.h"
#include "speech/core/whole_text.h"
#include "speech/models/qwen3_asr/decoder_graphs.h"
#include "speech/models/qwen3_asr/encoder.h"
#include "speech/models/qwen3_asr/model.h"
#include "speech/models/qwen3_asr/prompt.h"
#include "speech/models/qwen3_asr/run.h"
#include "speech/models/qwen3_asr/session.h"

namespace transcribe::qwen3_asr {
namespace {

// Both sizes are handed to the shared batch decoder through prefill_mib and step_mib below.
constexpr size_t kPrefillContextMiB = 32;
constexpr size_t kStepContextMiB = 16;

// Per-utterance state of the batched path.
// Its audio rows are hidden_size wide.
using Utterance = causal_lm::SplicedUtterance;

// One record from an utterance's generated tokens.
UtteranceResult batch_result(const QwenAsrModel& m, std::vector<int32_t> tokens, bool forced,
                             int32_t n_samples) {
  // The counterpart of the end of run_one: raw text, parsed answer and end time go into a record
  // of their own instead of the session. Here text_before_end, given the end id, takes the place
  // of the explicit pop_back.
  UtteranceResult r;
  std::string raw_text = causal_lm::text_before_end(m.tokenizer, std::move(tokens), m.hparams.eos_id);
  AnswerLine answer = read_answer(raw_text, !forced);
  set_whole_audio_text(r, std::move(raw_text), std::move(answer.transcript),
                       audio_end_ms(n_samples, m.hparams.sample_rate));
  r.language = std::move(answer.language);
  return r;
}

// Encodes all utterances first, then builds one prompt for each valid one, and hands the list to
// the shared decoder, which calls back for the records. Problems with the language or the encoder
// pass end the whole call, while a prompt that is too long affects only its own utterance.
transcribe_status run_batch_batched(QwenAsrSession& s, const QwenAsrModel& m, const float* const* samples,
                                    const int32_t* n_samples, int32_t n,
                                    const transcribe_run_params* params) {
  debug_dump_init();
  const QwenAsrHParams& hp = m.hparams;
  const bool forced = params != nullptr && params->language != nullptr && params->language[0] != '\0';
  std::vector<int32_t> hint;
  // The hint is shared by the whole batch, so it is built once and before any encoding. Whatever
  // status build_language_hint gives, the caller receives this one.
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
  const int32_t L = causal_lm::context_limit(s.n_ctx, m.hparams.max_position_embeddings);
  int32_t prefix_len = 0;
  std::vector<int64_t> placeholders;
  // build_prompt clears its outputs, so one placeholders vector can serve all utterances.
  for (int32_t i = 0; i < n; ++i) {
    Utterance& u = utts[static_cast<size_t>(i)];
    // A skipped utterance keeps its entry in utts, so positions in utts, samples and n_samples
    // stay aligned.
    if (valid[static_cast<size_t>(i)] == 0) continue;
    u.T_audio = t_enc[static_cast<size_t>(i)];
    // Moved, not copied; the embeddings entry must not be read after this.
    u.audio = std::move(embeddings[static_cast<size_t>(i)]);
    build_prompt(hp, m.chat, u.T_audio, forced ? &hint : nullptr, u.prompt, placeholders);
    const int32_t prompt_len = static_cast<int32_t>(u.prompt.size());
    // Overwritten on each pass with the same value: the 9 tokens ahead of the audio do not depend
    // on its length or on the hint. That is why a single prefix_len can describe the whole batch.
    prefix_len = static_cast<int32_t>(placeholders.front());
    // With L = 4096 a prompt of 3840 tokens still fits, since 3840 + 256 = 4096, and one of 3841
    // is refused. The sum is formed in 64 bits so that it cannot overflow.
    if (static_cast<int64_t>(L) < static_cast<int64_t>(prompt_len) + kGenerationBudget) {
      log_printf(
          TRANSCRIBE_LOG_ERROR,
          "qwen3_asr run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens exceed "
          "the %d-token context. See transcribe_capabilities.max_audio_ms.",
          i, u.T_audio, prompt_len - u.T_audio, L);
      // Only this utterance is given up: active is not set, and the loop goes on with the next
      // one.
      u.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
      continue;
    }
    u.active = true;
    u.status = TRANSCRIBE_OK;
  }
  causal_lm::SplicedBatch b = causal_lm::spliced_batch("qwen3_asr", hp, L, kGenerationBudget, prefix_len);
  b.prefill_mib = kPrefillContextMiB;
  b.step_mib = kStepContextMiB;
  // The parts specific to this family: its weights, its hyperparameters and the two graph builders
  // that the shared decoder works with.
  const causal_lm::SplicedGraphs<QwenAsrWeights, QwenAsrHParams> graphs{
      m.weights, hp, build_prefill_graph_batched, build_step_graph_batched};
  // k must be the utterance's position in the caller's arrays, because it selects the sample count
  // from which the end time is computed.
  const auto record = [&](size_t k, const std::vector<int32_t>& tokens) {
    return batch_result(m, tokens, forced, n_samples[k]);
  };
  causal_lm::SplicedBatchRun run;
  TRANSCRIBE_TRY(causal_lm::decode_spliced_batch(s, m.selection.primary, utts, b, graphs, mel_us, encode_us,
                                                 record, &run));
  // Counted after decoding and used only for the log line below.
  const int32_t n_valid = static_cast<int32_t>(
      std::count_if(utts.begin(), utts.end(), [](const Utterance& u) { return u.active; }));
  const causal_lm::DecodeStats& stats = run.stats;
  if (n_valid > 0 && env_flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(
        TRANSCRIBE_LOG_DEBUG,
        "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  "
        "enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 batched "
        "graph: build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
        n, n_valid, run.n_kv, stats.steps, n_valid, pass_us / 1000.0, mel_us / 1000.0, encode_us / 1000.0,
        run.prefill_us / 1000.0, stats.elapsed_us / 1000.0,
        stats.steps > 0 ? stats.elapsed_us / 1000.0 / stats.steps : 0.0);
  // An utterance refused for its length does not change this result; its own status carries the
  // error.
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples,
                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  // The wrapper receives both paths, run for one utterance at a time and run_batch_batched for the
  // whole batch, and the member pointer names the session flag that decides between them.
  return causal_lm::run_batch_on_host_buffers<QwenAsrSession, QwenAsrModel>(
      "qwen3_asr", session, run, samples, n_samples, n, params, &QwenAsrSession::decoder_use_flash,
      run_batch_batched);
}

}  // namespace transcribe::qwen3_asr

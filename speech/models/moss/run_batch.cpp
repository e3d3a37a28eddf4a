// The moss batched run: every utterance encoded on its own, then one batched prefill and
// one lock-step greedy decode for all. Without flash attention in the decoder, with one
// utterance, while dumping, or when a prompt needs the chunked prefill, the utterances go
// one by one through the run slot instead.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/causal_lm_batch.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/causal_lm_single.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/gguf_load.h"
#include "speech/core/log.h"
#include "speech/core/run.h"
#include "speech/core/session_batch.h"
#include "speech/core/whole_text.h"
#include "speech/models/moss/decoder_graphs.h"
#include "speech/models/moss/encoder.h"
#include "speech/models/moss/model.h"
#include "speech/models/moss/run.h"
#include "speech/models/moss/session.h"
#include "speech/models/moss/transcript.h"

namespace transcribe::moss {
namespace {

// State of one input through the batch; its index equals the caller's index and the batch row,
// because rejected inputs keep their place. An input that run_batch skips as null or empty keeps
// the default invalid-argument status. When active is set, positions holds T_enc indices into
// prompt, one for each audio embedding.
struct Utterance {
  bool active = false;
  int32_t status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> embeddings;
  int32_t T_enc = 0;
  std::vector<int32_t> prompt;
  std::vector<int32_t> positions;
};

// Turns one row's generated ids into a finished record. The audio length in n_samples supplies the
// end time that make_results needs where the text carries no closing marker. The status written is
// OK; truncation flags travel separately to push_batch_records.
UtteranceResult utterance_result(const MossModel& m, const transcribe_run_params* params,
                                 std::vector<int32_t> tokens, int32_t n_samples) {
  const std::string text = causal_lm::text_before_end(m.tokenizer, std::move(tokens), m.hparams.eos_id);
  UtteranceResult r;
  store_transcript(r, make_results(params, text, audio_end_ms(n_samples, m.hparams.sample_rate)));
  r.status = TRANSCRIBE_OK;
  return r;
}

// Runs all prompts through the decoder in one graph. Each row is T_max tokens wide with its prompt
// left-aligned, so for prompts of 3 and 5 tokens T_max is 5, the rows start at 0 and 5, and last
// is 2 and 4. The graph is built over s.kv_batched, so reuse_batched_cache must have succeeded
// first.
transcribe_status batched_prefill(MossSession& s, const MossModel& m, const std::vector<Utterance>& u,
                                  int32_t T_max, causal_lm::BatchedDecodeState& state,
                                  std::vector<std::vector<int32_t>>& tokens) {
  const int32_t B = static_cast<int32_t>(u.size());
  const int32_t H = m.hparams.hidden_size;
  TRANSCRIBE_TRY(new_graph_context(s, 32));
  const MossPrefillBatchedGraph g = build_prefill_batched_graph(s.graph_ctx, m.weights, m.hparams,
                                                                s.kv_batched, T_max, B, s.decoder_use_flash);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The scheduler must exist before allocate_graph. The step graph in run_batch relies on this
  // call too, since it allocates without ensuring the scheduler again.
  TRANSCRIBE_TRY(ensure_scheduler(s, m));
  if (!allocate_graph(s, g.graph)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const size_t T = static_cast<size_t>(T_max);
  // These defaults describe padding: token 0, no audio values and a text mask of 1. They also fill
  // the whole row of an inactive utterance, which stays in the graph so that row numbers don't
  // shift.
  std::vector<int32_t> ids(T * B, 0);
  std::vector<float> dense(T * B * H, 0.0f);
  std::vector<float> keep(T * B, 1.0f);
  std::vector<int64_t> slots(T * B);
  std::vector<int32_t> last(static_cast<size_t>(B), 0);
  std::vector<int32_t> positions(T);
  // One position vector serves all rows, which works because each prompt begins at column 0.
  for (size_t t = 0; t < T; ++t) positions[t] = static_cast<int32_t>(t);
  std::vector<float> row_dense;
  std::vector<float> row_keep;
  for (int32_t b = 0; b < B; ++b) {
    const size_t base = static_cast<size_t>(b) * T;
    // Filled before the active check, so idle rows also get distinct cache slots 0 to T-1 instead
    // of T writes to slot 0.
    for (size_t t = 0; t < T; ++t) slots[base + t] = static_cast<int64_t>(t);
    const Utterance& x = u[static_cast<size_t>(b)];
    // Besides saving work, this guards the copies below: a prompt rejected as too long is still
    // stored in x.prompt but was not counted in T_max, so copying it could run past its row.
    if (!x.active) continue;
    const int32_t T_prompt = static_cast<int32_t>(x.prompt.size());
    std::copy(x.prompt.begin(), x.prompt.end(), ids.begin() + static_cast<std::ptrdiff_t>(base));
    fill_audio_inputs(H, T_prompt, x.embeddings, x.positions, row_dense, row_keep);
    std::copy(row_dense.begin(), row_dense.end(), dense.begin() + static_cast<std::ptrdiff_t>(base * H));
    std::copy(row_keep.begin(), row_keep.end(), keep.begin() + static_cast<std::ptrdiff_t>(base));
    // The next token must be read at the prompt's own last token; column T_max - 1 is padding in a
    // shorter row.
    last[static_cast<size_t>(b)] = T_prompt - 1;
  }
  // The mask is T by T with no batch dimension, so it can't mark where a shorter prompt ends. That
  // is acceptable because padding comes only after the real tokens, where a causal mask already
  // hides it from them.
  std::vector<ggml_fp16_t> mask(T * T);
  causal_lm::prefill_mask(mask.data(), T_max, T_max, 0);
  // Inputs can be written only now, since allocate_graph is what gives these tensors their memory.
  // Sizes are in bytes.
  ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio, dense.data(), 0, dense.size() * sizeof(float));
  ggml_backend_tensor_set(g.text_mask, keep.data(), 0, keep.size() * sizeof(float));
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
  ggml_backend_tensor_set(g.last_row, last.data(), 0, last.size() * sizeof(int32_t));
  if (compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<causal_lm::BatchedPrompt> prompts(static_cast<size_t>(B));
  for (size_t b = 0; b < prompts.size(); ++b) {
    prompts[b].length = static_cast<int32_t>(u[b].prompt.size());
    // The flag, not the length, decides whether a row takes part, as a rejected utterance can have
    // a non-empty prompt.
    prompts[b].active = u[b].active;
  }
  // Must run before the caller replaces the graph context, because g.argmax belongs to the current
  // one.
  causal_lm::start_batched_decode(g.argmax, prompts, state, tokens);
  return TRANSCRIBE_OK;
}

}  // namespace

// Runs the utterances in order and pushes one record for each. A failing utterance puts its status
// in its own record and the loop goes on, so the call itself returns OK; only an abort between
// utterances ends it early, with the earlier records already pushed.
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  auto& s = *static_cast<MossSession*>(session);
  bool any_truncated = false;
  for (int32_t i = 0; i < n; ++i) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    // Results, truncation flag and timings are per utterance here, and are reset so that the
    // snapshot below doesn't carry over the previous one's.
    session_clear_results(&s);
    s.truncated = false;
    s.frontend_us = s.encode_us = s.decode_us = 0;
    const transcribe_status st = samples[i] != nullptr && n_samples[i] >= 1
                                     ? run(&s, samples[i], n_samples[i], params)
                                     : TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) any_truncated = true;
    // A run can end with an error status and still leave a valid result; it is then kept together
    // with that status.
    if (st == TRANSCRIBE_OK || s.valid) {
      utterance_results_push_back(&s, snapshot_utterance_result(&s, st));
    } else {
      utterance_results_push_back(&s, status_record(st));
    }
  }
  // The loop resets the flag each time, so without this a truncated first utterance would go
  // unnoticed after a complete second one.
  if (any_truncated) s.truncated = true;
  return TRANSCRIBE_OK;
}

// Sizes everything from the longest accepted utterance, then prefills and decodes all rows
// together. A bad input or failed encode costs only its own record, but an abort while encoding or
// a failure from the cache allocation onward returns before any record is pushed.
transcribe_status run_batch(transcribe_session* session, const float* const* samples,
                            const int32_t* n_samples, int32_t B, const transcribe_run_params* params) {
  auto* session_of_batch = batch_session<MossSession, MossModel>(session, samples, n_samples, B);
  if (session_of_batch == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  MossSession& s = *session_of_batch;
  const MossModel& m = *static_cast<const MossModel*>(s.model);
  const MossHParams& hp = m.hparams;
  if (!s.decoder_use_flash || B < 2 || debug_dump_init())
    return run_batch_serial(session, samples, n_samples, B, params);
  const int32_t chunk = causal_lm::prefill_chunk_size();
  std::vector<int32_t> prompt;
  std::vector<int32_t> positions;
  // Prompt lengths are worked out from sample counts alone, so the fallback is chosen before any
  // encoding is spent. One oversized prompt moves the whole batch to the serial path; a prompt of
  // exactly chunk tokens still fits.
  for (int32_t i = 0; i < B; ++i) {
    if (samples[i] == nullptr || n_samples[i] < 1) continue;
    build_prompt(hp, audio_token_count(n_samples[i], hp), prompt, positions);
    if (static_cast<int64_t>(prompt.size()) > chunk) {
      log_printf(TRANSCRIBE_LOG_DEBUG,
                 "moss run_batch: utterance %d needs %zu prompt tokens (> %d) \xE2\x80\x94 running the batch "
                 "serially "
                 "so prefill can chunk",
                 i, prompt.size(), chunk);
      return run_batch_serial(session, samples, n_samples, B, params);
    }
  }
  const int32_t L = context_limit(s.n_ctx, hp);
  std::vector<Utterance> u(static_cast<size_t>(B));
  int32_t T_max = 0;
  int32_t T_enc_max = 0;
  int32_t n_active = 0;
  for (int32_t i = 0; i < B; ++i) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    Utterance& x = u[static_cast<size_t>(i)];
    if (samples[i] == nullptr || n_samples[i] < 1) continue;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    const transcribe_status st =
        encode(s, m, samples[i], n_samples[i], false, x.embeddings, x.T_enc, mel_us, encode_us);
    if (st != TRANSCRIBE_OK) {
      x.status = st;
      continue;
    }
    // Rebuilt from the encoder's actual T_enc, since each embedding needs its own placeholder.
    build_prompt(hp, x.T_enc, x.prompt, x.positions);
    const int32_t T_prompt = static_cast<int32_t>(x.prompt.size());
    // With L = 2048, a prompt of 1792 tokens passes and one of 1793 is rejected. If the
    // placeholder count is wrong as well, that error takes precedence over the length error.
    if (static_cast<int64_t>(T_prompt) + kGenerationReserve > L ||
        static_cast<int32_t>(x.positions.size()) != x.T_enc) {
      x.status = static_cast<int32_t>(x.positions.size()) != x.T_enc ? TRANSCRIBE_ERR_GGUF_LOAD
                                                                     : TRANSCRIBE_ERR_INPUT_TOO_LONG;
      continue;
    }
    x.active = true;
    x.status = TRANSCRIBE_OK;
    ++n_active;
    T_max = std::max(T_max, T_prompt);
    T_enc_max = std::max(T_enc_max, x.T_enc);
  }
  // Without an active row T_max is 0 and there is nothing to build a graph for.
  if (n_active == 0) {
    causal_lm::push_batch_statuses(s, u);
    return TRANSCRIBE_OK;
  }
  // One cap and one window serve all rows. For T_enc_max = 100, T_max = 150 and L = 2048, G is 2 *
  // 100 + 128 = 328 and W is 1024, the first power of two that holds 478.
  const int32_t G = generation_cap(T_enc_max, T_max, L);
  const int32_t W = step_window(T_max + G, L);
  if (!causal_lm::reuse_batched_cache(s, m.selection.primary, W, B, decoder_cache_dims(hp))) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss run_batch: batched KV allocation failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  causal_lm::BatchedDecodeState state;
  std::vector<std::vector<int32_t>> tokens;
  TRANSCRIBE_TRY(batched_prefill(s, m, u, T_max, state, tokens));
  // Replaces the prefill's graph context. What the decode needs from the prefill lives on in
  // s.kv_batched, state and tokens.
  TRANSCRIBE_TRY(new_graph_context(s, 16));
  const MossStepBatchedGraph g =
      build_step_batched_graph(s.graph_ctx, m.weights, hp, s.kv_batched, W, B, s.decoder_use_flash);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  causal_lm::DecodeStats stats;
  std::vector<uint8_t> truncated;
  TRANSCRIBE_TRY(causal_lm::decode_lockstep(s, g.io(), B, W, hp.eos_id, G, state, tokens, stats, truncated));
  // The callback's k indexes n_samples directly, which is right only while u keeps the caller's
  // order and size.
  causal_lm::push_batch_records(s, u, tokens, truncated, {0, 0, 0, 1},
                                [&](size_t k, const std::vector<int32_t>& ids) {
                                  return utterance_result(m, params, ids, n_samples[k]);
                                });
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moss

// Several utterances: features in parallel, every 30-second chunk through one batched
// encoder graph, every prompt through one batched prefill, then lock-step greedy decoding;
// or one utterance after another through run when the batched graphs cannot serve.
#include <algorithm>
#include <cmath>
#include <new>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/byte_units.h"
#include "speech/core/causal_lm_batch.h"
#include "speech/core/causal_lm_single.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/gguf_load.h"
#include "speech/core/log.h"
#include "speech/core/run.h"
#include "speech/core/session_batch.h"
#include "speech/core/whole_text.h"
#include "speech/models/voxtral/graphs.h"
#include "speech/models/voxtral/model.h"
#include "speech/models/voxtral/prompt.h"
#include "speech/models/voxtral/run.h"
#include "speech/models/voxtral/session.h"

namespace transcribe::voxtral {
namespace {

// Starts with a space because it is joined directly onto the preceding string literal.
#define VOXTRAL_OOM " \xE2\x80\x94 out of memory."

// Its audio rows are hidden_size wide.
struct Utterance : causal_lm::SplicedUtterance {
  // Each bin's frames lie together, so bin b starts at b * frames.
  std::vector<float> mel;
  int32_t frames = 0;
  // Stays 0 when the features could not be made; run_batch_batched takes that as the sign to leave
  // the utterance out.
  int32_t n_chunks = 0;
};

// Features of one utterance padded to whole chunks; a failure leaves it without audio.
void compute_utterance_mel(const VoxtralModel& m, const ChunkGeometry& geo, const float* samples,
                           int32_t count, Utterance& u) {
  if (samples == nullptr || count < 1) return;
  const int64_t n_chunks = std::max<int64_t>(1, (count + geo.samples - 1) / geo.samples);
  std::vector<float> padded(static_cast<size_t>(n_chunks * geo.samples), 0.0f);
  std::copy(samples, samples + count, padded.begin());
  int bins = 0, frames = 0;
  // One thread per call, because parallel_for already spreads the utterances over the threads.
  if (m.frontend->compute(padded.data(), padded.size(), u.mel, bins, frames, 1) != TRANSCRIBE_OK) return;
  if (bins != m.hparams.num_mel_bins || frames < n_chunks * geo.frames) return;
  // Set only after every check has passed, so a non-zero n_chunks guarantees that mel holds enough
  // frames for encode_batch to read.
  u.n_chunks = static_cast<int32_t>(n_chunks);
  u.frames = frames;
}

// Whether some utterance's audio alone needs more positions than one prefill graph holds.
bool needs_chunked_prefill(const float* const* samples, const int32_t* n_samples, int32_t n,
                           const ChunkGeometry& geo) {
  const int32_t C = causal_lm::prefill_chunk_size();
  for (int32_t i = 0; i < n; ++i) {
    // Empty inputs are skipped; they are reported as failures later and must not decide how the
    // batch runs.
    if (samples[i] == nullptr || n_samples[i] < 1) continue;
    // A lower bound, since the prompt's text tokens come on top. With 375 tokens per chunk, six
    // chunks give 2250, which would exceed a limit of 2048.
    const int64_t tokens = geo.tokens * ((n_samples[i] + geo.samples - 1) / geo.samples);
    if (tokens > C) {
      log_printf(
          TRANSCRIBE_LOG_DEBUG,
          "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) \xE2\x80\x94 running the batch "
          "serially so prefill can chunk",
          i, static_cast<long long>(tokens), C);
      // One long utterance is enough to send the whole batch down the serial path.
      return true;
    }
  }
  return false;
}

// Flattens the chunks of all utterances into one list, encodes them in a single compute, and uses
// the same list to copy each slice back to its owner. At least one utterance must have a chunk,
// which the caller checks.
transcribe_status encode_batch(VoxtralSession& s, const VoxtralModel& m, const ChunkGeometry& geo,
                               std::vector<Utterance>& utts) {
  struct ChunkRef {
    size_t utterance;
    int32_t chunk;
  };
  // The index in this list is the chunk's place in the batch. Utterances with 2, 0 and 1 chunks
  // give (0,0), (0,1), (2,0) at places 0, 1 and 2.
  std::vector<ChunkRef> chunks;
  for (size_t i = 0; i < utts.size(); ++i)
    for (int32_t c = 0; c < utts[i].n_chunks; ++c) chunks.push_back({i, c});
  const int64_t bins = m.hparams.num_mel_bins, F = geo.frames, H = m.hparams.hidden_size;
  std::vector<float> input(static_cast<size_t>(bins * F) * chunks.size());
  for (size_t k = 0; k < chunks.size(); ++k) {
    const Utterance& u = utts[chunks[k].utterance];
    float* dst = input.data() + k * static_cast<size_t>(bins * F);
    // Turns bin rows into frame rows. The stride is the utterance's own frame count, which differs
    // between utterances of different length.
    for (int64_t f = 0; f < F; ++f)
      for (int64_t b = 0; b < bins; ++b)
        dst[f * bins + b] = u.mel[static_cast<size_t>(b * u.frames + chunks[k].chunk * F + f)];
  }
  if (!new_compute_ctx(s, 64 * kMiB))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral run_batch: ggml_init (encoder) failed" VOXTRAL_OOM);
  const VoxtralEncoderBatchGraph g =
      build_encoder_graph_batched(s.graph_ctx, m.weights, m.hparams, static_cast<int32_t>(F),
                                  static_cast<int32_t>(chunks.size()), s.encoder_use_flash);
  if (g.graph == nullptr || g.mel == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral run_batch: encoder graph allocation failed" VOXTRAL_OOM);
  ggml_backend_tensor_set(g.mel, input.data(), 0, input.size() * sizeof(float));
  if (compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
  const size_t per_chunk = static_cast<size_t>(geo.tokens * H);
  // Sized before the copy below, which writes by offset. Utterances without chunks end up with an
  // empty buffer.
  for (Utterance& u : utts) u.audio.assign(static_cast<size_t>(u.n_chunks) * per_chunk, 0.0f);
  for (size_t k = 0; k < chunks.size(); ++k) {
    Utterance& u = utts[chunks[k].utterance];
    // The source offset follows the place in the batch, the destination offset the chunk number
    // within its utterance. In the example above, place 2 is read from 2 * per_chunk and written
    // to the start of utterance 2.
    ggml_backend_tensor_get(g.output, u.audio.data() + static_cast<size_t>(chunks[k].chunk) * per_chunk,
                            k * per_chunk * sizeof(float), per_chunk * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

// An utterance keeps its index from input to result. One that fails on its own is marked inactive
// and the rest go on, while a failure of a shared graph ends the whole call. The graphs and the
// cache are built for all n rows, inactive ones included.
transcribe_status run_batch_batched(VoxtralSession& s, const VoxtralModel& m, const float* const* samples,
                                    const int32_t* n_samples, int32_t n,
                                    const transcribe_run_params* params) {
  const VoxtralHParams& hp = m.hparams;
  const ChunkGeometry geo = chunk_geometry(hp);
  const bool translate = params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE;
  const std::string instruction = translate ? translate_instruction(params->target_language) : std::string();
  const char* language = params != nullptr ? params->language : nullptr;
  std::vector<Utterance> utts(static_cast<size_t>(n));

  const int64_t t_front = ggml_time_us();
  const int threads = s.n_threads > 0 ? s.n_threads : resolve_n_threads(8);
  // Each worker writes only to its own element of utts, so no lock is needed.
  parallel_for(n, threads, [&](int i) {
    compute_utterance_mel(m, geo, samples[i], n_samples[i], utts[static_cast<size_t>(i)]);
    return true;
  });
  const int64_t frontend_us = ggml_time_us() - t_front;
  int32_t n_active = 0;
  for (Utterance& u : utts) {
    u.active = u.n_chunks > 0;
    n_active += u.active ? 1 : 0;
  }
  // The call itself succeeds here; the failure is carried by one record per utterance.
  if (n_active == 0) {
    for (int32_t i = 0; i < n; ++i)
      utterance_results_push_back(&s, status_record(TRANSCRIBE_ERR_INVALID_ARGUMENT));
    return TRANSCRIBE_OK;
  }
  if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;

  const int64_t t_encode = ggml_time_us();
  TRANSCRIBE_TRY(encode_batch(s, m, geo, utts));
  const int64_t encode_us = ggml_time_us() - t_encode;

  const int32_t J = causal_lm::context_limit(s.n_ctx, m.hparams.max_position_embeddings);
  int32_t T = 0, N_max = 0;
  for (int32_t i = 0; i < n; ++i) {
    Utterance& u = utts[static_cast<size_t>(i)];
    if (!u.active) continue;
    // Counts whole chunks, padding included: 2 chunks of 375 tokens make 750.
    u.T_audio = static_cast<int32_t>(u.n_chunks * geo.tokens);
    PromptLayout layout;
    const transcribe_status st = translate
                                     ? build_translate_prompt(m, instruction, u.T_audio, u.prompt, layout)
                                     : build_transcribe_prompt(m, language, u.T_audio, u.prompt, layout);
    if (st != TRANSCRIBE_OK) {
      u.active = false;
      continue;
    }
    const int32_t len = static_cast<int32_t>(u.prompt.size());
    // The same limit as in run_one, but here it drops a single utterance and lets the others
    // continue.
    if (static_cast<int64_t>(len) + kGenerationReserve > J) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "voxtral run_batch: utterance %d input too long \xE2\x80\x94 %d audio tokens + %d prompt "
                 "exceed the "
                 "%d-token context (need %d incl. generation reserve). Shorten the audio (see "
                 "transcribe_capabilities.max_audio_ms) or split it into segments.",
                 i, u.T_audio, len - u.T_audio, J, len + kGenerationReserve);
      u.active = false;
      u.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
      continue;
    }
    // Taken over accepted prompts only, so a refused long one does not enlarge the shared graphs.
    T = std::max(T, len);
    N_max = std::max(N_max, u.T_audio);
  }
  // T is still 0 when no prompt was accepted, which leaves nothing to decode.
  if (T == 0) {
    causal_lm::push_batch_statuses(s, utts);
    return TRANSCRIBE_OK;
  }
  // One budget for all rows, set by the longest audio. Every accepted prompt passed the reserve
  // test, so J - T is at least the reserve.
  const int32_t L = std::min(std::max(kGenerationReserve, N_max), J - T);
  // Doubles from 1024 until the longest prompt and the budget fit: T = 1140 and L = 1125 need
  // 2265, so X64 goes 1024, 2048, 4096. Capping at J is harmless because L <= J - T keeps T + L
  // within J. Coarse sizes let batches of similar length ask for the same cache size.
  int64_t X64 = 1024;
  while (X64 < static_cast<int64_t>(T) + L) X64 *= 2;
  const int32_t X = static_cast<int32_t>(std::min<int64_t>(X64, J));
  if (!causal_lm::reuse_batched_cache(s, m.selection.primary, X, n, decoder_cache_dims(hp)))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory. Lower "
                    "transcribe_session_params.n_ctx or shorten the audio.");

  // Prefill of every prompt at once.
  if (!new_compute_ctx(s, 64 * kMiB))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral run_batch: ggml_init (prefill) failed" VOXTRAL_OOM);
  const VoxtralPrefillBatchGraph pg = build_prefill_graph_batched(s.graph_ctx, m.weights, hp, s.kv_batched, T,
                                                                  std::max(N_max, 1), n, s.decoder_use_flash);
  if (pg.graph == nullptr || pg.ids == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, pg.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral run_batch: prefill graph allocation failed" VOXTRAL_OOM);
  const std::vector<causal_lm::BatchedPrompt> prompts = batched_prompts(utts, 3);
  int64_t prefill_us = 0;
  causal_lm::BatchedDecodeState state;
  std::vector<std::vector<int32_t>> tokens;
  // Fills the cache and leaves the decode state and first tokens that decode_lockstep continues
  // from, so it must finish before the step graph is built.
  TRANSCRIBE_TRY(causal_lm::prefill_prompts(s, pg, prompts, hp.hidden_size, state, tokens, &prefill_us));

  // Lock-step decoding on one step graph.
  if (!new_compute_ctx(s, 32 * kMiB))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral run_batch: ggml_init (step) failed" VOXTRAL_OOM);
  // Takes the same X as the cache and decode_lockstep, so all three agree on the number of
  // positions.
  const VoxtralStepBatchGraph sg =
      build_step_graph_batched(s.graph_ctx, m.weights, hp, s.kv_batched, X, n, s.decoder_use_flash);
  if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, sg.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral run_batch: step graph allocation failed" VOXTRAL_OOM);
  causal_lm::DecodeStats stats;
  std::vector<uint8_t> truncated;
  TRANSCRIBE_TRY(
      causal_lm::decode_lockstep(s, sg.io(), n, X, m.control.eos, L, state, tokens, stats, truncated));

  // k is the index in the caller's arrays, as n_samples[k] shows. The stripped copy is made before
  // raw_text is moved from.
  const auto record = [&](size_t k, const std::vector<int32_t>& ids) {
    UtteranceResult r;
    std::string raw_text = causal_lm::text_before_end(m.tokenizer, ids, m.control.eos);
    std::string text = strip_text(raw_text);
    set_whole_audio_text(r, std::move(raw_text), std::move(text), audio_end_ms(n_samples[k], hp.sample_rate));
    return r;
  };
  // The decode time adds the prefill to the steps and leaves out building the graphs. n_active is
  // the count taken after the features, before any prompt was refused.
  causal_lm::push_batch_records(s, utts, tokens, truncated,
                                {frontend_us, encode_us, prefill_us + stats.elapsed_us, n_active}, record);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples,
                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  auto* s = batch_session<VoxtralSession, VoxtralModel>(session, samples, n_samples, n);
  if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& m = *static_cast<const VoxtralModel*>(s->model);
  return causal_lm::with_host_buffers("voxtral", "run_batch", [&] {
    const ChunkGeometry geo = chunk_geometry(m.hparams);
    // The batched path needs flash attention on both sides, more than one utterance and no debug
    // dumps. The order of the tests matters: geo.samples < 1 must come before
    // needs_chunked_prefill, which divides by it.
    if (!s->decoder_use_flash || !s->encoder_use_flash || n == 1 || debug_dump_init() || geo.samples < 1 ||
        needs_chunked_prefill(samples, n_samples, n, geo))
      return run_each_utterance_afresh(s, run, samples, n_samples, n, params);
    return run_batch_batched(*s, m, samples, n_samples, n, params);
  });
}

}  // namespace transcribe::voxtral

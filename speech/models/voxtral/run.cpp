// One utterance: 30-second chunks through the encoder, one chat prompt holding every audio
// embedding, prefill (whole or chunked), then greedy steps on one reused step graph.
#include "speech/models/voxtral/run.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/byte_units.h"
#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_batch.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/causal_lm_single.h"
#include "speech/core/debug_dump.h"
#include "speech/core/gguf_load.h"
#include "speech/core/host_copy.h"
#include "speech/core/log.h"
#include "speech/core/step_feed.h"
#include "speech/core/whole_text.h"
#include "speech/models/voxtral/graphs.h"
#include "speech/models/voxtral/model.h"
#include "speech/models/voxtral/prompt.h"
#include "speech/models/voxtral/session.h"

namespace transcribe::voxtral {
namespace {

constexpr size_t kEncoderContextBytes = 32 * kMiB;
constexpr size_t kStepContextBytes = 16 * kMiB;
#define VOXTRAL_DASH "\xE2\x80\x94"

// Matches six single-byte ASCII characters without consulting the locale. The bytes of a
// multi-byte UTF-8 character are all 0x80 or higher, so trimming with this test cannot cut such a
// character in half.
bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads tensors of a graph that has already been computed, so it has to follow compute_graph and
// precede the next graph built in the session.
void dump_encoder(const VoxtralEncoderGraph& g) {
  if (!debug_dump_enabled()) return;
  dump_block_outputs_in_one_stage("enc", "enc.block", g.block_outputs);
  dump_tensor("enc.out", g.enc_out, "enc");
  dump_tensor("proj.out", g.output, "proj");
}

// Block names come from the layer count: with 30 layers the middle dump is dec.block.15.out and
// the last is dec.block.29.out. last_out may be null and is then skipped.
void dump_prefill(const VoxtralPrefillGraph& g, int32_t n_layers) {
  if (!debug_dump_enabled()) return;
  dump_tensor("dec.token_emb", g.token_emb, "dec.token_emb");
  dump_tensor("dec.audio_injected", g.audio_injected, "dec.audio_injected");
  dump_tensor("dec.block.0.out", g.block0_out, "dec.block.0");
  std::string name = "dec.block." + std::to_string(n_layers / 2) + ".out";
  dump_tensor_if(name.c_str(), g.mid_out, "dec.block.mid");
  if (g.last_out != nullptr) {
    name = "dec.block." + std::to_string(n_layers - 1) + ".out";
    dump_tensor(name.c_str(), g.last_out, "dec.block.last");
  }
  dump_tensor("dec.out_before_head", g.out_before_head, "dec.out_before_head");
  dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
}

// Front end over the audio padded with zeros to whole chunks; frames in the session's buffer.
transcribe_status compute_features(VoxtralSession& s, const VoxtralModel& m, const float* samples,
                                   int32_t n_samples, const ChunkGeometry& geo, int64_t n_chunks,
                                   int32_t& frames) {
  // The zero fill is the padding. If a chunk held 480000 samples, 500000 samples would give two
  // chunks, a buffer of 960000 and 460000 trailing zeros.
  std::vector<float> padded(static_cast<size_t>(n_chunks * geo.samples), 0.0f);
  std::copy(samples, samples + n_samples, padded.begin());
  int bins = 0;
  frames = 0;
  const transcribe_status st =
      m.frontend->compute(padded.data(), padded.size(), s.mel, bins, frames, s.n_threads);
  if (st != TRANSCRIBE_OK)
    return log_fail(st, "voxtral run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
  if (bins != m.hparams.num_mel_bins)
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral run: mel bins %d != %d", bins, m.hparams.num_mel_bins);
  // More frames than needed are accepted, because encode_chunks steps from bin to bin by the real
  // frame count. Fewer would make its last chunk read into the next bin's row, or past the end of
  // s.mel for the last bin.
  if (frames < n_chunks * geo.frames)
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral run: mel frames %d < %lld*%lld", frames,
                    static_cast<long long>(n_chunks), static_cast<long long>(geo.frames));
  if (debug_dump_enabled()) {
    const int64_t shape[2] = {bins, frames};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                  "frontend.mel.norm");
  }
  return TRANSCRIBE_OK;
}

// Encodes the chunks one after another, building a new graph for each, and writes each result at
// its own offset in s.audio_embd. The caller must have sized that buffer for all chunks and made
// the scheduler first.
transcribe_status encode_chunks(VoxtralSession& s, const VoxtralModel& m, const ChunkGeometry& geo,
                                int64_t n_chunks, int32_t frames) {
  const int64_t bins = m.hparams.num_mel_bins;
  const int64_t H = m.hparams.hidden_size;
  // Holds one chunk in the encoder's order and is overwritten on each pass. With 2 bins, 6000
  // frames in all and 3000 per chunk, chunk 1's frame 0 of bin 1 is read from s.mel[1*6000 +
  // 1*3000 + 0] = s.mel[9000] and lands in chunk[1].
  std::vector<float> chunk(static_cast<size_t>(bins * geo.frames));
  for (int64_t i = 0; i < n_chunks; ++i) {
    // Cancellation is noticed between chunks, so an abort waits at most for the chunk being
    // encoded.
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (!new_compute_ctx(s, kEncoderContextBytes))
      return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                      "voxtral run: ggml_init (encoder) failed " VOXTRAL_DASH " out of memory.");
    const VoxtralEncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, m.hparams,
                                                      static_cast<int32_t>(geo.frames), s.encoder_use_flash);
    if (g.mel == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!allocate_graph(s, g.graph))
      return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                      "voxtral run: encoder graph allocation failed " VOXTRAL_DASH " out of memory.");
    // The front end keeps each bin's frames together; the encoder reads each frame's bins together.
    for (int64_t f = 0; f < geo.frames; ++f)
      for (int64_t b = 0; b < bins; ++b)
        chunk[static_cast<size_t>(f * bins + b)] =
            s.mel[static_cast<size_t>(b * frames + i * geo.frames + f)];
    // The upload has to follow allocate_graph, which gives the input tensor its memory.
    ggml_backend_tensor_set(g.mel, chunk.data(), 0, chunk.size() * sizeof(float));
    const int status = compute_graph(s, g.graph);
    if (status != GGML_STATUS_SUCCESS)
      return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral run: encoder compute failed (%d)", status);
    if (i == 0) dump_encoder(g);
    // With 375 tokens per chunk and 4096 values per token this is 1536000 floats, so chunk 1
    // starts at element 1536000 of s.audio_embd.
    const size_t values = static_cast<size_t>(geo.tokens * H);
    ggml_backend_tensor_get(g.output, s.audio_embd.data() + static_cast<size_t>(i) * values, 0,
                            values * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

// Runs the whole prompt through one graph that takes the token ids and the audio embeddings as
// separate inputs. It relies on run_one having emptied the cache and made the graph context, since
// it does neither itself.
transcribe_status prefill_single(VoxtralSession& s, const VoxtralModel& m, const std::vector<int32_t>& ids,
                                 const PromptLayout& layout, int32_t n_audio, std::vector<float>& logits) {
  const int32_t T = static_cast<int32_t>(ids.size());
  const VoxtralPrefillGraph g =
      build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, T, n_audio, layout.prefix, layout.suffix,
                          s.decoder_use_flash, !debug_dump_enabled());
  if (g.input_ids == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral run: prefill graph allocation failed " VOXTRAL_DASH
                    " out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.");
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  // The cast comes first so that the whole product is computed in size_t; a long recording could
  // overflow a 32-bit product.
  ggml_backend_tensor_set(g.audio_in, s.audio_embd.data(), 0,
                          static_cast<size_t>(n_audio) * m.hparams.hidden_size * sizeof(float));
  causal_lm::upload_prefill_positions(g.positions, g.attn_mask, T);
  const int status = compute_graph(s, g.graph);
  if (status != GGML_STATUS_SUCCESS)
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral run: prefill compute failed (%d)", status);
  // Set only after a successful compute. The first greedy step then writes at position T, right
  // behind the prompt.
  s.kv.n_used = T;
  dump_prefill(g, m.hparams.dec_n_layers);
  // Just one row of vocab_size values is read back, the one from which run_one picks the first
  // generated token.
  logits.resize(static_cast<size_t>(m.hparams.vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// Greedy steps after the prefill's first token, until eos, the budget or the window.
transcribe_status decode_steps(VoxtralSession& s, const VoxtralModel& m, int32_t T_prompt, int32_t budget,
                               int64_t need, std::vector<int32_t>& tokens) {
  // The step graph is built once for P positions, derived from the prompt plus the budget and from
  // the cache size, so it need not be rebuilt as the transcript grows.
  const int32_t P = causal_lm::doubled_positions(need, s.kv.n_ctx);
  if (!new_compute_ctx(s, kStepContextBytes))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral run: ggml_init (step) failed " VOXTRAL_DASH " out of memory.");
  const VoxtralStepGraph g =
      build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, P, s.decoder_use_flash);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral run: step graph allocation failed " VOXTRAL_DASH
                    " out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.");
  StepFeed feed(P, T_prompt);
  const int32_t eos = m.control.eos;
  // The prefill may already have chosen eos, as it can for silence. The list then holds eos alone
  // and run_one turns it into an empty text.
  if (tokens.back() == eos) return TRANSCRIBE_OK;
  // j is the cache position that receives the newest token. The budget counts the prefill's token
  // too: with T_prompt 400 and a budget of 256, j runs from 400 to 654 at most, which is 255
  // steps.
  for (int32_t j = T_prompt; static_cast<int32_t>(tokens.size()) < budget && j < std::max(P, T_prompt); ++j) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    feed.feed(g, tokens.back(), j);
    const int status = compute_step_graph(s, g.graph);
    if (status != GGML_STATUS_SUCCESS)
      return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral run: step compute failed (%d)", status);
    // The first step has j == T_prompt, so this is the eighth one.
    if (debug_dump_enabled() && j == T_prompt + 7) dump_tensor("dec.logits_raw.gen8", g.logits, "dec.step");
    const int32_t next = StepFeed::choice(g);
    tokens.push_back(next);
    s.kv.n_used = j + 1;
    // eos has been appended before the loop ends, because run_one tells a finished transcript from
    // a truncated one by the last token.
    if (next == eos) break;
  }
  return TRANSCRIBE_OK;
}

// The stages hand data on through the session: compute_features fills s.mel, encode_chunks turns
// it into s.audio_embd, and the prefill reads that. The cache can be sized only once the prompt
// exists, because its length decides how many positions are needed.
transcribe_status run_one(VoxtralSession& s, const VoxtralModel& m, const float* samples, int32_t n_samples,
                          const transcribe_run_params* params) {
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  const bool translate = params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE;
  // translate can be true only when params is non-null, so reading target_language here needs no
  // further check.
  const std::string instruction = translate ? translate_instruction(params->target_language) : std::string();
  if (!m.frontend.has_value())
    return log_fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "voxtral run: model has no MelFrontend");
  const VoxtralHParams& hp = m.hparams;
  const ChunkGeometry geo = chunk_geometry(hp);
  // geo.samples is the divisor of the next computation and must not be zero.
  if (geo.samples < 1 || geo.tokens < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Rounds up to whole chunks, with one as the minimum: at 480000 samples per chunk, 480000
  // samples give 1, 480001 give 2, and 0 samples still give 1.
  const int64_t n_chunks = std::max<int64_t>(1, (n_samples + geo.samples - 1) / geo.samples);

  // Audio whose token count would not even fit an int is refused before any work.
  const int64_t N64 = geo.tokens * n_chunks;
  // This bound also makes the later narrowing of N64 to int32_t lossless.
  if (N64 > INT32_MAX / 2)
    return log_fail(
        TRANSCRIBE_ERR_INPUT_TOO_LONG,
        "voxtral run: input too long " VOXTRAL_DASH " %lld audio tokens exceed the %d-token context",
        static_cast<long long>(N64), causal_lm::context_limit(s.n_ctx, m.hparams.max_position_embeddings));
  const int64_t t_front = ggml_time_us();
  int32_t frames = 0;
  TRANSCRIBE_TRY(compute_features(s, m, samples, n_samples, geo, n_chunks, frames));
  s.frontend_us = ggml_time_us() - t_front;

  const int32_t N = static_cast<int32_t>(N64);
  // encode_chunks writes by offset and never resizes, so the full size is set here.
  s.audio_embd.assign(static_cast<size_t>(N64 * hp.hidden_size), 0.0f);
  if (!ensure_scheduler(s, m))
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral run: ggml_backend_sched_new failed");

  const int64_t t_encode = ggml_time_us();
  TRANSCRIBE_TRY(encode_chunks(s, m, geo, n_chunks, frames));
  s.encode_us = ggml_time_us() - t_encode;

  std::vector<int32_t> ids;
  PromptLayout layout;
  TRANSCRIBE_TRY(
      translate ? build_translate_prompt(m, instruction, N, ids, layout)
                : build_transcribe_prompt(m, params != nullptr ? params->language : nullptr, N, ids, layout));
  const int32_t T = static_cast<int32_t>(ids.size());
  const int32_t J = causal_lm::context_limit(s.n_ctx, m.hparams.max_position_embeddings);
  // The sum is widened to 64 bits before the comparison. Passing this test guarantees J - T >=
  // kGenerationReserve, which the budget below depends on.
  if (static_cast<int64_t>(T) + kGenerationReserve > J)
    return log_fail(
        TRANSCRIBE_ERR_INPUT_TOO_LONG,
        "voxtral run: input too long " VOXTRAL_DASH
        " %d audio tokens + %d prompt exceed the %d-token context (need %d incl. generation reserve). "
        "Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into segments.",
        N, T - N, J, T + kGenerationReserve);
  // The budget grows with the audio, never drops below the reserve and never leaves the context.
  // For a reserve of 256, N = 1125, T = 1140 and J = 32768, L is min(1125, 31628) = 1125 and need
  // is 2265.
  const int32_t L = std::min(std::max(kGenerationReserve, N), J - T);
  const int64_t need = static_cast<int64_t>(T) + L;
  const int32_t M = causal_lm::kv_grow_size(static_cast<int32_t>(need), J);
  // The cache only grows here; a shorter utterance keeps the larger one. The old cache is freed
  // before the new one is allocated, so the two never need memory together.
  if (s.kv.n_ctx < M) {
    causal_lm::kv_free(s.kv);
    if (!causal_lm::kv_init(s.kv, m.selection.primary, M, hp.n_kv_heads, hp.head_dim, hp.dec_n_layers,
                            kv_type_for(s)))
      return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                      "voxtral run: KV cache allocation failed (grow to n_ctx=%d) " VOXTRAL_DASH
                      " out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                      M);
  }

  const int64_t t_decode = ggml_time_us();
  // A cache kept from an earlier run still holds that run's keys and values. Clearing it and
  // resetting n_used gives every utterance the same empty start.
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.n_used = 0;
  if (!new_compute_ctx(s, kPrefillContextBytes))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral run: ggml_init (prefill) failed " VOXTRAL_DASH " out of memory.");
  const int32_t C = causal_lm::prefill_chunk_size();
  std::vector<float> logits;
  // A prompt of exactly C tokens still goes through the single graph.
  if (T <= C) {
    TRANSCRIBE_TRY(prefill_single(s, m, ids, layout, N, logits));
  } else {
    if (debug_dump_enabled())
      log_printf(TRANSCRIBE_LOG_WARN,
                 "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk " VOXTRAL_DASH
                 " only dec.logits_raw is dumped (per-chunk hidden states have no single-shot counterpart)",
                 T, C);
    TRANSCRIBE_TRY(prefill_chunked(s, m, ids, layout.prefix, N, C, logits));
  }
  // The list starts with one token, so tokens.back() is valid in decode_steps and below.
  std::vector<int32_t> tokens{host_argmax(logits)};
  TRANSCRIBE_TRY(decode_steps(s, m, T, L, need, tokens));
  s.decode_us = ggml_time_us() - t_decode;

  // Without eos at the end, the budget or the window stopped decoding. The partial text is still
  // stored, and the returned status reports the cut. A regular ending drops eos so that it is not
  // decoded into the text.
  const bool truncated = tokens.back() != m.control.eos;
  if (truncated) {
    s.truncated = true;
    causal_lm::warn_truncated("voxtral", tokens.size());
  } else {
    tokens.pop_back();
  }
  std::string raw_text = m.tokenizer.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
  // Must run before raw_text is moved from. The end time passed next uses n_samples, so the zero
  // padding does not count towards the duration.
  std::string text = strip_text(raw_text);
  set_whole_audio_text(s, std::move(raw_text), std::move(text), audio_end_ms(n_samples, hp.sample_rate));
  return truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace

// Moves both ends inward until they meet a character to keep: " \tHi there\n" becomes "Hi there".
// If everything is white space, begin reaches end and the result is empty.
std::string strip_text(const std::string& raw) {
  size_t begin = 0, end = raw.size();
  while (begin < end && is_white(raw[begin])) ++begin;
  while (end > begin && is_white(raw[end - 1])) --end;
  return raw.substr(begin, end - begin);
}

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  return causal_lm::run_on_host_buffers<VoxtralSession, VoxtralModel>(
      session, samples, n_samples, "voxtral",
      [&](VoxtralSession& s, const VoxtralModel& m) { return run_one(s, m, samples, n_samples, params); });
}

}  // namespace transcribe::voxtral

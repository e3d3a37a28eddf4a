// The stream. Each pass computes mel frames only from a few frames before the first
// unconsumed one, runs the convolutions and the encoder layers over the new frames with
// caches for their left context, and lets the decoder take one step per new audio token.
// Consumed samples and embeddings are dropped, the encoder cache is compacted to its
// sliding window and the decoder cache is used as a ring, so memory stays bounded.
#include "speech/models/voxtral_realtime/stream.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/byte_units.h"
#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_single.h"
#include "speech/core/debug_dump.h"
#include "speech/core/env.h"
#include "speech/core/gguf_load.h"
#include "speech/core/log.h"
#include "speech/models/voxtral_realtime/graphs.h"
#include "speech/models/voxtral_realtime/model.h"
#include "speech/models/voxtral_realtime/run.h"
#include "speech/models/voxtral_realtime/session.h"

namespace transcribe::voxtral_realtime {
namespace {

#define VRT_DASH "\xE2\x80\x94"

// Pins the layout of the public extension struct: read_settings passes the literal size 24 to the
// extension check and then reads the two fields through a cast.
static_assert(sizeof(transcribe_voxtral_realtime_stream_ext) == 24);
static_assert(offsetof(transcribe_voxtral_realtime_stream_ext, num_delay_tokens) == 16);
static_assert(offsetof(transcribe_voxtral_realtime_stream_ext, process_interval_ms) == 20);

struct StreamSettings {
  int32_t delay = 0;
  int32_t interval_ms = kDefaultIntervalMs;
};

// -1 stands for the model's default delay; otherwise 1 to 15 or exactly 30 tokens pass, so 0, 16
// and 29 are refused.
bool delay_allowed(int32_t d) {
  return d == -1 || (d >= 1 && d <= 15) || d == 30;
}

// 0 with the settings, or the status refusing them.
transcribe_status read_settings(const Model& m, const transcribe_stream_params* params, StreamSettings& out) {
  // Defaults go in first, so null params, a null extension or a field of -1 leaves them standing.
  // An interval of 0 is accepted and makes every feed run a pass, because the threshold in
  // stream_feed becomes 0.
  out.delay = m.hparams.default_delay;
  out.interval_ms = kDefaultIntervalMs;
  const void* ext = params != nullptr ? params->ext : nullptr;
  const transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_EXT_VOXTRAL_REALTIME_STREAM, 24);
  if (st != TRANSCRIBE_OK) return st;
  if (ext == nullptr) return TRANSCRIBE_OK;
  const auto* e = static_cast<const transcribe_voxtral_realtime_stream_ext*>(ext);
  if (!delay_allowed(e->num_delay_tokens) || e->process_interval_ms < -1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (e->num_delay_tokens != -1) out.delay = e->num_delay_tokens;
  if (e->process_interval_ms != -1) out.interval_ms = e->process_interval_ms;
  return TRANSCRIBE_OK;
}

// Zeros in the two convolution caches act as silent left context for the very first chunk. Their
// sizes must match what run_embedder uploads: two mel frames and one frame of enc_d_model values.
void reset_state(StreamState& st, const HParams& hp, int32_t delay, int32_t interval_ms) {
  st = StreamState{};
  st.delay = delay;
  st.interval_ms = interval_ms;
  st.conv0_cache.assign(static_cast<size_t>(2) * static_cast<size_t>(hp.num_mel_bins), 0.0f);
  st.conv1_cache.assign(static_cast<size_t>(hp.enc_d_model), 0.0f);
}

// The frontend's rate wins over the one in the hyperparameters. The floor of 1 is there because
// callers divide by the result.
int32_t sample_rate(const Model& m) {
  return std::max(m.frontend.has_value() ? m.frontend->config().sample_rate : m.hparams.sample_rate, 1);
}

// Counts dropped samples too, so trimming the front of the buffer does not make the reported time
// go backwards.
int64_t received_ms(const Session& s, const Model& m) {
  return (s.stream.dropped + static_cast<int64_t>(s.stream.samples.size())) * 1000 / sample_rate(m);
}

// Convolutions over n new mel frames starting at frame `first` of the pass's mel buffer.
transcribe_status run_embedder(Session& s, const Model& m, int64_t first, int32_t n, int32_t frames,
                               std::vector<float>& out) {
  StreamState& st = s.stream;
  const HParams& hp = m.hparams;
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  TRANSCRIBE_TRY(reset_compute_ctx(s, 64 * kMiB));
  const EmbedderChunkGraph g = build_embedder_chunk_graph(s.graph_ctx, m.weights, hp, n);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const size_t bins = static_cast<size_t>(hp.num_mel_bins);
  std::vector<float> input(bins * static_cast<size_t>(n));
  // Transposes while copying: s.mel holds one row of `frames` values per bin, while the graph
  // wants the bins of a frame side by side. With 12 frames and first = 4, bin 1 of the first new
  // frame is read from s.mel[1 * 12 + 4] = s.mel[16] and lands in input[1].
  for (size_t f = 0; f < static_cast<size_t>(n); ++f)
    for (size_t b = 0; b < bins; ++b)
      input[f * bins + b] = s.mel[b * static_cast<size_t>(frames) + static_cast<size_t>(first) + f];
  const bool ok = compute_stream_graph(
      s, m, g.graph,
      [&] {
        ggml_backend_tensor_set(g.mel, input.data(), 0, input.size() * sizeof(float));
        ggml_backend_tensor_set(g.conv0_cache, st.conv0_cache.data(), 0,
                                st.conv0_cache.size() * sizeof(float));
        ggml_backend_tensor_set(g.conv1_cache, st.conv1_cache.data(), 0,
                                st.conv1_cache.size() * sizeof(float));
      },
      nullptr);
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The convolutions halve the frame rate, so n mel frames give n / 2 encoder frames.
  out.resize(static_cast<size_t>(hp.enc_d_model) * static_cast<size_t>(n / 2));
  ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
  // The caches move on only after a successful compute, and they become the left context of the
  // next chunk. Copying the last two frames needs n >= 2, which holds because stream_process
  // passes a positive multiple of twice the downsample factor.
  std::copy(input.end() - static_cast<ptrdiff_t>(2 * bins), input.end(), st.conv0_cache.begin());
  ggml_backend_tensor_get(g.conv1_next, st.conv1_cache.data(), 0, st.conv1_cache.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// The encoder layers over new embedder frames, chunk by chunk, appending audio embeddings.
transcribe_status run_encoder_chunks(Session& s, const Model& m, const std::vector<float>& frames_in,
                                     int64_t n_frames) {
  StreamState& st = s.stream;
  const HParams& hp = m.hparams;
  const int64_t D = hp.enc_d_model, H = hp.hidden_size, ds = hp.downsample_factor;
  const int32_t window = hp.enc_sliding_window;
  // Rounds the chunk limit down to a multiple of the downsample factor, so that no audio token is
  // split between chunks: a factor of 4 keeps 512, a factor of 3 gives 510. n_frames is itself
  // such a multiple, so the last, shorter chunk also ends on a token boundary.
  const int64_t max_chunk = std::max<int64_t>(ds, kMaxEncoderChunk - kMaxEncoderChunk % ds);
  for (int64_t done = 0; done < n_frames;) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t chunk = static_cast<int32_t>(std::min(max_chunk, n_frames - done));
    // Makes room when the chunk would run past the last cache row, keeping only the newest
    // `window` rows. With a window of 750, write row 1200 and a chunk of 400, 750 rows are kept
    // and row 0 moves 450 frames later. The sum enc_row0_position + enc_write_row stays equal to
    // enc_frames, and the mask below relies on that.
    if (st.enc_write_row + chunk > kEncoderKvRows) {
      const int32_t keep = std::min(window, st.enc_write_row);
      compact_encoder_kv(s, m, keep, st.enc_write_row);
      st.enc_row0_position += st.enc_write_row - keep;
      st.enc_write_row = keep;
    }
    // The first new frame may look at itself and window - 1 earlier ones, so older rows need not
    // be read. With a window of 750 and write row 1000, reading starts at row 251, and rows 251 to
    // 1000 are exactly 750.
    const int32_t read_start = st.enc_write_row > window - 2 ? st.enc_write_row - window + 1 : 0;
    const int32_t read_len = st.enc_write_row + chunk - read_start;
    TRANSCRIBE_TRY(reset_compute_ctx(s, 256 * kMiB));
    const EncoderChunkGraph g =
        build_encoder_chunk_graph(s.graph_ctx, m.weights, hp, s.enc_kv, chunk, st.enc_write_row, read_start,
                                  read_len, s.encoder_use_flash);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::vector<int32_t> positions(static_cast<size_t>(chunk));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(chunk) * static_cast<size_t>(read_len));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
    for (int32_t i = 0; i < chunk; ++i) {
      // Positions count from the start of the stream and not from cache row 0, so compaction does
      // not shift them.
      const int64_t query = st.enc_frames + i;
      positions[static_cast<size_t>(i)] = static_cast<int32_t>(query);
      for (int32_t k = 0; k < read_len; ++k) {
        // Turns a cache row back into its absolute frame, then opens it if it is not in the future
        // and lies less than `window` frames back. For query 1000 and a window of 750, key 251 is
        // open, while 250 and 1001 are shut. Later queries in the chunk shut some of the oldest
        // rows that the first one still sees.
        const int64_t key = st.enc_row0_position + read_start + k;
        mask[static_cast<size_t>(i) * static_cast<size_t>(read_len) + static_cast<size_t>(k)] =
            key <= query && query - key < window ? open : shut;
      }
    }
    int64_t compute_us = 0;
    const bool ok = compute_stream_graph(
        s, m, g.graph,
        [&] {
          ggml_backend_tensor_set(g.embed_in, frames_in.data() + static_cast<size_t>(done * D), 0,
                                  static_cast<size_t>(chunk) * static_cast<size_t>(D) * sizeof(float));
          ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
          ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        },
        &compute_us);
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    st.compute_us += compute_us;
    const int64_t tokens = chunk / ds;
    const size_t old = st.embeddings.size();
    // Appends behind embeddings the decoder has not used yet. The resize may move the buffer, so
    // pointers from stream_embedding must not be held across it.
    st.embeddings.resize(old + static_cast<size_t>(tokens * H));
    ggml_backend_tensor_get(g.output, st.embeddings.data() + old, 0,
                            static_cast<size_t>(tokens * H) * sizeof(float));
    // The counters move together and only after the output was read, which keeps cache rows,
    // absolute frames and audio tokens in step for the next chunk.
    st.enc_write_row += chunk;
    st.enc_frames += chunk;
    st.audio_tokens += tokens;
    done += chunk;
  }
  return TRANSCRIBE_OK;
}

// Takes an absolute token position and subtracts what was already erased: position 60 with
// first_embedding 50 is row 10. The position must be at least first_embedding and below
// audio_tokens, as nothing is checked here.
const float* stream_embedding(const Session& s, const Model& m, int64_t position) {
  return s.stream.embeddings.data() + static_cast<size_t>(position - s.stream.first_embedding) *
                                          static_cast<size_t>(m.hparams.hidden_size);
}

// Runs once per stream, as soon as there is an embedding for every prompt position. Embedding 0 is
// still in the buffer then, because stream_process erases only below st.position, which stays 0
// until this call sets it.
transcribe_status prefill_stream(Session& s, const Model& m) {
  StreamState& st = s.stream;
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.n_used = 0;
  s.kv.head = 0;
  const std::vector<int32_t> prompt = streaming_prompt(m, st.delay);
  std::vector<float> logits;
  TRANSCRIBE_TRY(prefill_prompt(s, m, prompt, stream_embedding(s, m, 0), "voxtral_realtime stream", logits));
  if (debug_dump_enabled()) st.logits_prefill = logits;
  // The prompt's last logits already give the first output token, which is stored as output and
  // also becomes the input of the first decode step.
  st.last_token = first_max(logits.data(), static_cast<int64_t>(logits.size()));
  st.generated.push_back(st.last_token);
  st.position = static_cast<int64_t>(prompt.size());
  st.prefilled = true;
  return TRANSCRIBE_OK;
}

transcribe_status decode_steps(Session& s, const Model& m, bool final) {
  StreamState& st = s.stream;
  const HParams& hp = m.hparams;
  const int32_t n_kv = s.kv.n_ctx;
  // The step graph is built and allocated once and then reused for every token with new inputs.
  // This is why the loop does not go through compute_stream_graph, which allocates on each call.
  // Spanning all n_kv rows keeps the graph's shape the same while the ring turns.
  TRANSCRIBE_TRY(reset_compute_ctx(s, 64 * kMiB));
  const StepGraph g =
      build_step_graph(s.graph_ctx, m.weights, hp, s.kv, s.ada_scale, n_kv, s.decoder_use_flash);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_scheduler(s, m))
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: scheduler creation failed");
  if (!allocate_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral_realtime: stream step graph allocation failed " VRT_DASH " out of memory.");
  // A step needs the audio embedding of its own position, so decoding cannot pass audio_tokens.
  // The final pass may stop earlier, at the token count derived from the full number of mel
  // frames.
  const int64_t limit = final && st.final_audio_tokens >= 0 ? std::min(st.final_audio_tokens, st.audio_tokens)
                                                            : st.audio_tokens;
  const int64_t cap = hp.dec_max_positions;
  const int64_t stop = std::min(cap, limit);
  const int64_t window = hp.dec_sliding_window;
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv));
  const size_t row_bytes = static_cast<size_t>(hp.hidden_size) * sizeof(float);
  // The first step runs at the prompt length, left pads + delay + 1, and yields generated[1],
  // since prefill gave generated[0]. Seven positions later comes generated[8]: with 32 pads and a
  // delay of 6, that is position 39 + 7 = 46.
  const int64_t gen8 = static_cast<int64_t>(st.delay) + m.special.left_pad_tokens + 1 + 7;
  while (st.position < stop) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t position = static_cast<int32_t>(st.position);
    // The cache is a ring, so a position beyond its end overwrites the oldest row. The mask is
    // rebuilt for every step: with 8 rows, a window of 4 and position 10, positions 7 to 10 open
    // rows 7, 0, 1 and 2. The ring must have at least `window` rows, or two visible positions
    // would share one; stream_begin sees to that.
    const int64_t row = st.position % n_kv;
    std::fill(mask.begin(), mask.end(), shut);
    for (int64_t p = std::max<int64_t>(0, st.position - window + 1); p <= st.position; ++p)
      mask[static_cast<size_t>(p % n_kv)] = open;
    // Each step combines the previous output token with the audio embedding at the same position.
    ggml_backend_tensor_set(g.id, &st.last_token, 0, sizeof st.last_token);
    ggml_backend_tensor_set(g.audio, stream_embedding(s, m, st.position), 0, row_bytes);
    ggml_backend_tensor_set(g.position, &position, 0, sizeof position);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (!compute_step_graph(s, g.graph))
      return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: stream step compute failed");
    int32_t token = 0;
    ggml_backend_tensor_get(g.argmax, &token, 0, sizeof token);
    // These logits have to be read now, because the next step reuses the same graph and its
    // tensors.
    if (debug_dump_enabled() && st.position == gen8) {
      st.logits_gen8.resize(static_cast<size_t>(hp.vocab_size));
      ggml_backend_tensor_get(g.logits, st.logits_gen8.data(), 0, st.logits_gen8.size() * sizeof(float));
    }
    const int64_t old = st.position;
    ++st.position;
    s.kv.n_used = static_cast<int32_t>(std::min<int64_t>(n_kv, old + 2));
    // head is the row the next step will write, wrapping to 0 after the last one.
    s.kv.head = static_cast<int32_t>((old + 1) % n_kv);
    // The end token moves the position but is not added to the output. The ended flag keeps later
    // passes from decoding again.
    if (token == m.special.eos) {
      st.ended = true;
      break;
    }
    st.generated.push_back(token);
    st.last_token = token;
  }
  // Reports truncation only if the context cap stopped the loop while audio tokens were still
  // waiting. The session flag is set each time, but the warning appears once per stream.
  if (cap < limit && !st.ended && st.position == cap) {
    s.truncated = true;
    if (!st.truncation_logged) {
      st.truncation_logged = true;
      log_printf(
          TRANSCRIBE_LOG_WARN,
          "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript "
          "may be incomplete.",
          static_cast<int>(cap));
    }
  }
  return TRANSCRIBE_OK;
}

void final_reports(const Session& s, const Model& m) {
  const StreamState& st = s.stream;
  if (env_flag("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING")) {
    const double mel = st.mel_us / 1000.0, conv = st.conv_us / 1000.0, enc = st.enc_us / 1000.0;
    const double dec = st.dec_us / 1000.0, compute = st.compute_us / 1000.0;
    const double sum = mel + conv + enc + dec;
    // Gives 0 when no time was recorded, which avoids dividing by zero. Compute time is left out
    // of the sum because it is already part of the encoder time.
    auto share = [&](double part) { return sum > 0 ? 100.0 * part / sum : 0.0; };
    log_printf(TRANSCRIBE_LOG_DEBUG,
               "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
               "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
               mel, share(mel), conv, share(conv), enc, share(enc), compute, enc - compute, dec, share(dec),
               sum);
    log_printf(TRANSCRIBE_LOG_DEBUG,
               "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
               st.samples.size(), static_cast<double>(st.samples.size()) / sample_rate(m),
               st.embeddings.size() / static_cast<size_t>(m.hparams.hidden_size),
               static_cast<int>(st.audio_tokens));
  }
  if (debug_dump_enabled()) {
    // The shape claims one row per audio token since the start of the stream. That matches the
    // buffer because stream_process erases no embeddings while dumping is enabled.
    const int64_t shape[2] = {m.hparams.hidden_size, st.audio_tokens};
    dump_host_f32("proj.out", st.embeddings.data(), static_cast<int64_t>(st.embeddings.size()), shape, 2,
                  "proj");
    const int64_t v_shape[1] = {m.hparams.vocab_size};
    if (!st.logits_prefill.empty())
      dump_host_f32("stream.logits_raw", st.logits_prefill.data(), v_shape[0], v_shape, 1, "stream");
    if (!st.logits_gen8.empty())
      dump_host_f32("stream.logits_raw.gen8", st.logits_gen8.data(), v_shape[0], v_shape, 1, "stream");
  }
}

// Shared by stream_validate and stream_begin, so both refuse the same sessions and settings. On
// success `model` is not null.
transcribe_status begin_checks(transcribe_session* session, const transcribe_stream_params* params,
                               const Model*& model, StreamSettings& settings) {
  model = model_of(session);
  if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return read_settings(*model, params, settings);
}

}  // namespace

// Upload has to come after allocation, since the input tensors have no memory before it; if
// allocation fails, `upload` is not called. The measured time covers the compute alone.
bool compute_stream_graph(Session& s, const Model& m, ggml_cgraph* graph, const std::function<void()>& upload,
                          int64_t* compute_us) {
  if (!ensure_scheduler(s, m)) return false;
  if (!allocate_graph(s, graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "voxtral_realtime: stream graph allocation failed " VRT_DASH " out of memory.");
    return false;
  }
  upload();
  const int64_t start = ggml_time_us();
  const bool ok = compute_graph(s, graph);
  if (compute_us != nullptr) *compute_us = ggml_time_us() - start;
  return ok;
}

// Replaces the whole result on each call, so `text` must be the full transcript so far and not
// just the new part.
void set_stream_text(Session& s, const std::string& text, int64_t end_ms) {
  s.text = text;
  s.valid = true;
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  SegmentResult segment;
  segment.text = text;
  segment.t1_ms = end_ms;
  s.segments.assign(1, segment);
}

transcribe_status stream_process(Session& s, const Model& m, bool final, bool& changed) {
  changed = false;
  StreamState& st = s.stream;
  const HParams& hp = m.hparams;
  const std::string previous = s.text;
  if (!m.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // A live pass without samples has nothing to add. The final pass goes on, because the closing
  // silence must still be run through.
  if (!final && st.samples.empty()) return TRANSCRIBE_OK;
  // All window arithmetic uses a timeline in which LP samples of silence come before the audio, so
  // audio sample i sits at LP + i. With 32 pads of 1280 samples, LP is 40960.
  const int64_t S = samples_per_token(hp), hop = hp.hop_length;
  const int64_t LP = static_cast<int64_t>(m.special.left_pad_tokens) * S;
  const int64_t total = st.dropped + static_cast<int64_t>(st.samples.size());
  const int64_t c = st.consumed_mel;

  // The window in the padded timeline (silence, then the audio).
  const int64_t a = std::max<int64_t>(c - kMelOverlapFrames, 0);
  const int64_t w0 = a * hop;
  // The final window rounds the audio up to whole tokens and adds silence for the left pads, the
  // delay and the extra right padding. With 1280 samples per token, 3000 samples count as 3840. A
  // live window ends at the last received sample.
  const int64_t w1 =
      final ? (total + S - 1) / S * S + S * (m.special.left_pad_tokens + st.delay + kRightPadExtra)
            : total + LP;
  if (w0 >= w1) return TRANSCRIBE_OK;
  const int64_t t_mel = ggml_time_us();
  int32_t frames = 0;
  {
    std::vector<float> window(static_cast<size_t>(w1 - w0), 0.0f);
    // Copies only the part where the window and the buffered audio overlap; the rest stays zero
    // and serves as the silence. With LP = 40960 and 1000 samples dropped, x = 41960 reads
    // samples[0].
    const int64_t first = std::max(w0, LP + st.dropped), last = std::min(w1, LP + total);
    for (int64_t x = first; x < last; ++x)
      window[static_cast<size_t>(x - w0)] = st.samples[static_cast<size_t>(x - LP - st.dropped)];
    // Later windows never start before w0, so older samples can go. The copy above has to come
    // first, as its index uses the old `dropped`. While w0 still lies in the leading silence the
    // difference is negative and the clamp drops nothing.
    const int64_t drop =
        std::clamp<int64_t>(w0 - LP - st.dropped, 0, static_cast<int64_t>(st.samples.size()));
    st.samples.erase(st.samples.begin(), st.samples.begin() + static_cast<ptrdiff_t>(drop));
    st.dropped += drop;
    int bins = 0;
    const transcribe_status status =
        m.frontend->compute(window.data(), window.size(), s.mel, bins, frames, s.n_threads);
    st.mel_us += ggml_time_us() - t_mel;
    if (status != TRANSCRIBE_OK) return status;
    if (bins != hp.num_mel_bins) return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  // From here d is an absolute count of mel frames, comparable with consumed_mel.
  int64_t d = frames + a;
  if (final) {
    if (d > 4) st.final_audio_tokens = audio_tokens_for_frames(hp, d);
  } else {
    // A live pass leaves out frames near the end that could change once more audio arrives: a
    // frame counts only if win_length samples from its start fit before w1. With w1 = 42240, a
    // length of 400 and a hop of 160, that is 41840 / 160 + 1 = 262 frames.
    d = std::min(d, (w1 - hp.win_length) / hop + 1);
  }
  if (d <= 4) return TRANSCRIBE_OK;

  // One audio token takes this many mel frames: the convolutions halve them and the encoder output
  // is then downsampled. With a factor of 4 a group is 8, so 30 new frames give n = 24, and the
  // other 6 wait for the next pass. n can be 0, in which case only the decoder part runs.
  const int64_t group = 2 * static_cast<int64_t>(hp.downsample_factor);
  const int64_t n = std::max<int64_t>(0, (d - c) / group * group);
  if (n >= 1) {
    const int64_t t_conv = ggml_time_us();
    std::vector<float> embedded;
    // consumed_mel moves only once the convolution caches match the new frames; moving it earlier
    // would leave a gap between the two after a failure.
    TRANSCRIBE_TRY(run_embedder(s, m, c - a, static_cast<int32_t>(n), frames, embedded));
    st.consumed_mel += n;
    st.conv_us += ggml_time_us() - t_conv;
    const int64_t t_enc = ggml_time_us();
    TRANSCRIBE_TRY(run_encoder_chunks(s, m, embedded, n / 2));
    st.enc_us += ggml_time_us() - t_enc;
  }

  const int64_t t_dec = ggml_time_us();
  const int64_t prompt_length = static_cast<int64_t>(m.special.left_pad_tokens) + st.delay + 1;
  // Prefill waits until every prompt position has its audio embedding, 39 tokens for 32 pads and a
  // delay of 6. Decoding can then start in the same pass if further tokens are ready.
  if (!st.prefilled && st.audio_tokens >= prompt_length) TRANSCRIBE_TRY(prefill_stream(s, m));
  if (st.prefilled && !st.ended && st.position < st.audio_tokens) TRANSCRIBE_TRY(decode_steps(s, m, final));
  st.dec_us += ggml_time_us() - t_dec;
  // Embeddings below the decoder's position are not read again. first_embedding grows by the
  // number of rows erased, which keeps the lookup in stream_embedding correct.
  if (!debug_dump_enabled() && st.position > st.first_embedding) {
    const int64_t drop = std::min<int64_t>(st.position - st.first_embedding,
                                           static_cast<int64_t>(st.embeddings.size()) / hp.hidden_size);
    st.embeddings.erase(st.embeddings.begin(),
                        st.embeddings.begin() + static_cast<ptrdiff_t>(drop * hp.hidden_size));
    st.first_embedding += drop;
  }
  if (final) final_reports(s, m);

  // Decodes all tokens generated so far, not just the new ones, and takes the end time from all
  // audio received, including dropped samples.
  set_stream_text(s, decode_text(m, st.generated), total * 1000 / sample_rate(m));
  changed = final || s.text != previous;
  return TRANSCRIBE_OK;
}

// Applies the checks of stream_begin without touching the session.
transcribe_status stream_validate(transcribe_session* session, const transcribe_run_params* /*run_params*/,
                                  const transcribe_stream_params* stream_params) {
  const Model* m = nullptr;
  StreamSettings settings;
  return begin_checks(session, stream_params, m, settings);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* /*run_params*/,
                               const transcribe_stream_params* stream_params) {
  const Model* m = nullptr;
  StreamSettings settings;
  // Checked before any state changes, so a refused begin leaves the session as it was.
  TRANSCRIBE_TRY(begin_checks(session, stream_params, m, settings));
  auto& s = *static_cast<Session*>(session);
  const HParams& hp = m->hparams;
  reset_state(s.stream, hp, settings.delay, settings.interval_ms);
  // The encoder cache is made anew for each stream and released by stream_reset or the next begin.
  causal_lm::kv_free(s.enc_kv);
  if (!causal_lm::kv_init(s.enc_kv, m->selection.primary, kEncoderKvRows, hp.enc_n_heads, hp.enc_head_dim,
                          hp.enc_n_layers, 0))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral_realtime stream_begin: encoder KV cache allocation failed " VRT_DASH
                    " out of memory.");
  ggml_backend_buffer_clear(s.enc_kv.buffer, 0);
  // The decoder ring must hold a full sliding window. A cache that is large enough is reused, and
  // a smaller one is freed before the new one is allocated, so the two are not held at once.
  if (s.kv.n_ctx < hp.dec_sliding_window) {
    causal_lm::kv_free(s.kv);
    if (!causal_lm::kv_init(s.kv, m->selection.primary, hp.dec_sliding_window, hp.n_kv_heads, hp.head_dim,
                            hp.dec_n_layers, kv_type_for(s)))
      return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                      "voxtral_realtime stream_begin: decoder KV cache allocation failed " VRT_DASH
                      " out of memory.");
  }
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.n_used = 0;
  s.kv.head = 0;
  // The decoder's conditioning depends on the delay, so it must be ready before the first pass;
  // decode_steps takes it from s.ada_scale.
  TRANSCRIBE_TRY(time_condition(s, *m, settings.delay));
  debug_dump_init();
  return TRANSCRIBE_OK;
}

transcribe_status stream_feed(transcribe_session* session, const float* samples, int32_t n,
                              transcribe_stream_update* update) {
  const Model* m = model_of(session);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<Session*>(session);
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  StreamState& st = s.stream;
  bool changed = false;
  const transcribe_status fed =
      causal_lm::with_host_buffers("voxtral_realtime", "stream", [&]() -> transcribe_status {
        // A null pointer or a count of zero or less adds nothing, but the threshold below is still
        // tested.
        if (samples != nullptr && n > 0) st.samples.insert(st.samples.end(), samples, samples + n);
        s.audio_fed_us = (st.dropped + static_cast<int64_t>(st.samples.size())) * 1000000 / sample_rate(*m);
        const int64_t threshold = static_cast<int64_t>(sample_rate(*m)) * st.interval_ms / 1000;
        // last_pass_count is the buffer size left after the previous pass, so the difference is
        // what arrived since then. At 16000 Hz and 1000 ms, a pass that leaves 5000 samples is
        // followed by the next once the buffer holds 21000. One large feed still makes a single
        // pass.
        if (static_cast<int64_t>(st.samples.size()) - st.last_pass_count >= threshold) {
          TRANSCRIBE_TRY(stream_process(s, *m, false, changed));
          st.last_pass_count = static_cast<int64_t>(st.samples.size());
        }
        return TRANSCRIBE_OK;
      });
  // On failure `update` is left unwritten.
  if (fed != TRANSCRIBE_OK) return fed;
  if (update != nullptr) {
    update->changed = changed ? 1 : 0;
    update->revision = s.revision;
    update->audio_ms = received_ms(s, *m);
    update->processed_ms = s.audio_processed_us / 1000;
    update->lag_ms = 0;
  }
  return TRANSCRIBE_OK;
}

transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  const Model* m = model_of(session);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<Session*>(session);
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  bool changed = false;
  // Runs whatever is left, regardless of the interval threshold.
  TRANSCRIBE_TRY(causal_lm::with_host_buffers("voxtral_realtime", "stream",
                                              [&] { return stream_process(s, *m, true, changed); }));
  if (update != nullptr) {
    // The final pass reports a change even if the text is the same, and all received audio counts
    // as processed.
    update->changed = 1;
    update->revision = s.revision;
    update->audio_ms = received_ms(s, *m);
    update->processed_ms = update->audio_ms;
    update->lag_ms = 0;
  }
  return TRANSCRIBE_OK;
}

// Does nothing for a null session or one of another model family, since the cast below would be
// wrong for it. The interval survives the reset and the encoder cache is freed, while the decoder
// cache and the conditioning stay for later runs.
void stream_reset(transcribe_session* session) {
  if (session == nullptr || session->model == nullptr || session->model->ops != &voxtral_realtime_arch_ops)
    return;
  auto& s = *static_cast<Session*>(session);
  const int32_t interval = s.stream.interval_ms;
  s.stream = StreamState{};
  s.stream.interval_ms = interval;
  causal_lm::kv_free(s.enc_kv);
}

}  // namespace transcribe::voxtral_realtime

// The stream: frames become final once the audio holds everything their attention windows
// reach to the right; each such step encodes only a short slice around them, appends their
// cross keys and values to a host memory, and at a fixed interval the whole memory goes to
// the cache and the text is decoded again from the start.
#include <algorithm>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/log.h"
#include "speech/core/session_graph.h"
#include "speech/core/stream.h"
#include "speech/models/moonshine_streaming/runners.h"

namespace transcribe::moonshine_streaming {
namespace {

// Applies when the caller passes no extension or asks for -1.
constexpr int32_t kDefaultIntervalMs = 240;
constexpr int32_t kSampleRate = 16000;
// Earlier frames put in front of a slice to give the convolutions real input; flush encodes them
// and then drops their output.
constexpr int32_t kMarginFrames = 4;

// Missing params and a missing extension both come out as null, which check_begin reads as a
// request for the default interval.
const transcribe_moonshine_streaming_stream_ext* extension(const transcribe_stream_params* params) {
  return params != nullptr ? static_cast<const transcribe_moonshine_streaming_stream_ext*>(params->ext)
                           : nullptr;
}

// Shared by stream_validate and stream_begin. Validation passes a null interval_ms because it
// needs just the status; the output is written after the last check, so a refusal leaves it
// untouched.
transcribe_status check_begin(transcribe_session* session, const transcribe_stream_params* params,
                              int32_t* interval_ms) {
  if (usable_model(session) == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const transcribe_moonshine_streaming_stream_ext* ext = extension(params);
  const transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_EXT_MOONSHINE_STREAMING_STREAM, 24);
  if (st != TRANSCRIBE_OK) return st;
  const int32_t requested = ext != nullptr ? ext->decode_interval_ms : -1;
  // -1 stands for the default and lower values are refused. Zero passes, and stream_begin then
  // raises it to an interval of one frame.
  if (requested <= -2) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (interval_ms != nullptr) *interval_ms = requested == -1 ? kDefaultIntervalMs : requested;
  return TRANSCRIBE_OK;
}

// Multiplies before dividing, in 64 bits, so whole frames lose no precision early: 3 frames of 320
// samples give 960000000 / 16000 = 60000 us.
int64_t frames_to_us(int64_t frames, int32_t frame_samples) {
  return static_cast<int64_t>(frame_samples) * 1000000 * frames / kSampleRate;
}

// Projects n adapted frames into keys and values for each decoder layer and appends them to the
// host memory. The caller must pass n rows of decoder width; flush checks that size first. It does
// not advance n_committed, which is left to flush.
transcribe_status project_cross_kv(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                   const std::vector<float>& adapted, int32_t n) {
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  if (n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  StreamState& st = s.stream;
  const int32_t layers = m.hparams.dec_n_layers;
  // stream_begin sizes these outer vectors to the layer count, and stream_reset empties the inner
  // ones without changing that count. A session whose stream was not begun for this model is
  // stopped here, before any layer is indexed.
  if (st.cross_k.size() != static_cast<size_t>(layers) || st.cross_v.size() != static_cast<size_t>(layers)) {
    log_printf(
        TRANSCRIBE_LOG_ERROR,
        "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
        st.cross_k.size(), st.cross_v.size(), layers);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (const transcribe_status status = ensure_scheduler(s, m); status != TRANSCRIBE_OK) return status;
  const int64_t t0 = ggml_time_us();
  if (!reset_compute_ctx(s, kStreamCrossContextBytes))
    return log_out_of_memory("moonshine_streaming cross_kv_proj: ", "compute context allocation failed");
  const MoonshineStreamingCrossKvProjGraph g =
      build_cross_kv_proj_graph(s.graph_ctx, m.weights, m.hparams, n);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph))
    return log_out_of_memory("moonshine_streaming cross_kv_proj: ", "graph allocation failed");
  ggml_backend_tensor_set(g.input, adapted.data(), 0, adapted.size() * sizeof(float));
  // The host memory grows after this point, so a failed compute leaves the earlier keys and values
  // as they were.
  if (!compute(s, g.graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Keys and values have as many floats per frame as the adapted input, so one count serves both.
  // With n = 2 and a width of 4, every layer grows by 8 keys and 8 values.
  const size_t count = adapted.size();
  for (size_t l = 0; l < g.keys.size(); ++l) {
    std::vector<float>& k = st.cross_k[l];
    std::vector<float>& v = st.cross_v[l];
    k.resize(k.size() + count);
    v.resize(v.size() + count);
    // The vector has already grown, so size minus count is its old length: the new block lands
    // right behind the earlier frames and the memory stays in time order.
    ggml_backend_tensor_get(g.keys[l], k.data() + k.size() - count, 0, count * sizeof(float));
    ggml_backend_tensor_get(g.values[l], v.data() + v.size() - count, 0, count * sizeof(float));
  }
  s.decode_us += ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

// Makes frames [commit_from, commit_to) final from the slice of frames [slice_begin,
// slice_end) plus a margin of earlier frames for the convolutions.
transcribe_status flush(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t slice_begin,
                        int32_t slice_end, int32_t commit_from, int32_t commit_to) {
  // Short names for the frame ranges, all absolute from the start of the stream. They must satisfy
  // 0 <= a <= c < e <= b: the committed range is not empty and lies inside the slice.
  const int32_t a = slice_begin, b = slice_end, c = commit_from, e = commit_to;
  if (!(c < e) || a < 0 || c < a || b < e) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  StreamState& st = s.stream;
  const int64_t E = st.frame_samples;
  // Near the start of the stream there are fewer earlier frames to take. With a = 2 the margin is
  // 2 and the slice starts at frame 0; with a = 10 it is 4 and the slice starts at frame 6.
  const int32_t g = std::min(a, kMarginFrames);
  const int64_t slice_start = E * (a - g);
  // pcm_start is the absolute index of the first buffered sample. The slice must not begin before
  // it, which holds as long as stream_feed keeps left_total plus the margin when it trims.
  if (slice_start < st.pcm_start) {
    log_printf(
        TRANSCRIBE_LOG_ERROR,
        "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
        static_cast<long long>(slice_start), static_cast<long long>(st.pcm_start));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int64_t slice_stop = E * b;
  const int64_t buffer_end = st.pcm_start + static_cast<int64_t>(st.pcm.size());
  const int64_t length = slice_stop - slice_start;
  // The buffer must reach the end of the slice, the encoder takes whole input frames, and the
  // length is narrowed to 32 bits in the call below.
  if (buffer_end < slice_stop || length < 1 || length % m.hparams.frame_len != 0 || length > INT32_MAX)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> frames;
  int32_t T_enc = 0;
  transcribe_status status = encode_window(s, m, st.pcm.data() + (slice_start - st.pcm_start),
                                           static_cast<int32_t>(length), false, frames, T_enc);
  if (status != TRANSCRIBE_OK) return status;
  // The row arithmetic below relies on one encoder row per frame of the slice, margin included. A
  // different count would commit the wrong frames.
  if (T_enc != b - a + g) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)",
               T_enc, b - a + g);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const size_t d = static_cast<size_t>(m.hparams.enc_d_model);
  // Row 0 is frame a - g, so frame c sits at row c - a + g. With a = 10, g = 4, c = 20 and e = 23,
  // rows 14 to 16 are kept; the rows around them served as context and are dropped.
  const std::vector<float> chosen(frames.begin() + static_cast<ptrdiff_t>((c - a + g) * d),
                                  frames.begin() + static_cast<ptrdiff_t>((e - a + g) * d));
  std::vector<float> adapted;
  const int64_t t0 = ggml_time_us();
  // The position is the frame's absolute index, not its place in the slice, so successive flushes
  // continue one sequence. It also means the adapter's position table limits the length of the
  // whole stream.
  status = run_adapter(s, m, chosen, e - c, c, false, adapted);
  s.decode_us += ggml_time_us() - t0;
  if (status != TRANSCRIBE_OK) return status;
  // project_cross_kv uploads and appends by adapted.size(), so a wrong size must be caught before
  // it reaches the memory.
  if (adapted.size() != static_cast<size_t>(e - c) * static_cast<size_t>(m.hparams.dec_d_model))
    return TRANSCRIBE_ERR_GGUF_LOAD;
  status = project_cross_kv(s, m, adapted, e - c);
  if (status != TRANSCRIBE_OK) return status;
  // Moves last, once the keys and values are stored, so the count and the memory agree: each layer
  // holds n_committed rows.
  st.n_committed = e;
  return TRANSCRIBE_OK;
}

// Copies the whole memory into the cache and decodes the text again from the start.
transcribe_status cross_kv_commit(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                  bool final) {
  StreamState& st = s.stream;
  const int32_t n = st.n_committed;
  if (n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The old result goes before the steps that can fail. After a failure the session therefore
  // holds no text and valid is false, which makes stream_finalize decode again even if no new
  // frames came.
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  s.raw_text.clear();
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s.valid = false;
  transcribe_status status = ensure_kv_cache(s, m, n);
  if (status != TRANSCRIBE_OK) return status;
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  const size_t layers = static_cast<size_t>(m.hparams.dec_n_layers);
  if (st.cross_k.size() != layers || st.cross_v.size() != layers) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const size_t expected = static_cast<size_t>(n) * static_cast<size_t>(m.hparams.dec_d_model);
  // The uploads below read exactly this many floats from each layer's vectors, so every layer is
  // checked before a graph is built.
  for (size_t l = 0; l < layers; ++l) {
    const size_t k = st.cross_k[l].size();
    const size_t v = st.cross_v[l].size();
    if (k != expected || v != expected) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                 static_cast<int>(l), k, v, expected);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  if (const transcribe_status sched = ensure_scheduler(s, m); sched != TRANSCRIBE_OK) return sched;
  const int64_t t0 = ggml_time_us();
  if (!reset_compute_ctx(s, kStreamCrossContextBytes))
    return log_out_of_memory("moonshine_streaming cross_kv_commit: ", "compute context allocation failed");
  const MoonshineStreamingCrossKvCommitGraph g = build_cross_kv_commit_graph(s.graph_ctx, m.hparams, s.kv, n);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph))
    return log_out_of_memory("moonshine_streaming cross_kv_commit: ", "graph allocation failed");
  for (size_t l = 0; l < layers; ++l) {
    ggml_backend_tensor_set(g.keys[l], st.cross_k[l].data(), 0, expected * sizeof(float));
    ggml_backend_tensor_set(g.values[l], st.cross_v[l].data(), 0, expected * sizeof(float));
  }
  if (!compute(s, g.graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Set once the cross keys and values are really in the cache, ahead of the decode that reads
  // them.
  s.kv.cross_ready = true;
  s.decode_us += ggml_time_us() - t0;
  status = greedy_decode(s, m, n, final);
  if (status != TRANSCRIBE_OK) return status;
  // Recorded after a successful decode, so frames whose decode failed still count as pending for
  // the next attempt.
  st.n_decoded = n;
  return TRANSCRIBE_OK;
}

// Returns how many leading tokens the last few decodes share, and records this decode for later
// calls. A depth of 0 means 3; a depth of 1 accepts every token at once and keeps no history. At
// depth 3, the decodes {5,7,9}, {5,7,8} and {5,7,8,2} agree on 2 tokens.
int32_t agreement_length(MoonshineStreamingSession& s, const std::vector<int32_t>& ids) {
  const int32_t depth = s.agreement_depth == 0 ? 3 : s.agreement_depth;
  if (depth == 1) return static_cast<int32_t>(ids.size());
  auto& history = s.stream.history;
  history.push_back(ids);
  while (static_cast<int32_t>(history.size()) > depth) history.pop_front();
  // Too few decodes to compare yet, so nothing counts as agreed.
  if (static_cast<int32_t>(history.size()) < depth) return 0;
  // Starts from the full length of the oldest decode and can only shrink as each later one is
  // compared with it.
  size_t common = history.front().size();
  for (size_t h = 1; h < history.size(); ++h) {
    const auto& a = history.front();
    const auto& b = history[h];
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    common = std::min(common, i);
  }
  return static_cast<int32_t>(common);
}

// Gives each layer an empty vector, so the outer sizes match what project_cross_kv and
// cross_kv_commit test. The window totals and the interval are not touched; stream_begin computes
// them.
void clear_stream(StreamState& st, size_t layers) {
  st.pcm.clear();
  st.pcm_start = 0;
  st.cross_k.assign(layers, {});
  st.cross_v.assign(layers, {});
  st.n_committed = 0;
  st.n_decoded = 0;
  st.history.clear();
}

}  // namespace

bool ext_check(const transcribe_model* /*model*/, int32_t kind, uint32_t fourcc) {
  return kind == TRANSCRIBE_EXT_STREAM && fourcc == TRANSCRIBE_EXT_MOONSHINE_STREAMING_STREAM;
}

transcribe_status stream_validate(transcribe_session* session, const transcribe_run_params* /*run_params*/,
                                  const transcribe_stream_params* stream_params) {
  return check_begin(session, stream_params, nullptr);
}

// Prepares the stream state that feed and finalize read, so it has to run before them. A refused
// request returns before the session is changed.
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* /*run_params*/,
                               const transcribe_stream_params* stream_params) {
  int32_t interval_ms = kDefaultIntervalMs;
  const transcribe_status status = check_begin(session, stream_params, &interval_ms);
  if (status != TRANSCRIBE_OK) return status;
  auto& s = static_cast<MoonshineStreamingSession&>(*session);
  // Cannot be null here: check_begin has already made the same test.
  const MoonshineStreamingModel& m = *usable_model(session);
  const MoonshineStreamingHParams& hp = m.hparams;
  debug_dump_init();
  StreamState& st = s.stream;
  clear_stream(st, static_cast<size_t>(hp.dec_n_layers));
  st.left_total = 0;
  st.right_total = 0;
  for (int l = 0; l < hp.enc_n_layers; ++l) {
    // A window of w frames reaches w - 1 frames beyond the current one, and the reaches of stacked
    // layers add up. Right windows of 4, 4 and 0 give 3 + 3 + 0 = 6; sizes 0 and 1 both add
    // nothing.
    st.left_total += std::max(hp.window_left(l), 1) - 1;
    st.right_total += std::max(hp.window_right(l), 1) - 1;
  }
  st.margin = kMarginFrames;
  st.frame_samples = hp.encoder_frame_samples();
  const int64_t per_frame = static_cast<int64_t>(st.frame_samples) * 1000;
  const int64_t wanted = static_cast<int64_t>(interval_ms) * kSampleRate;
  // Rounds the interval up to whole frames, at least one. With 320 samples per frame, 240 ms is
  // 3840000 / 320000 = 12 frames, and 250 ms is 12.5, taken as 13.
  st.interval_frames = static_cast<int32_t>(std::max<int64_t>(1, (wanted + per_frame - 1) / per_frame));
  // Empties the cache's bookkeeping so no text position or cross frame of an earlier run is taken
  // for this stream's.
  s.kv.n_past = s.kv.n_filled = 0;
  s.kv.cross_ready = false;
  s.frontend_us = s.encode_us = s.decode_us = 0;
  return TRANSCRIBE_OK;
}

// Appends the samples, flushes the frames that have become final, trims audio no later slice
// needs, and decodes again if enough frames are pending. Progress is reported even when nothing
// was ready.
transcribe_status stream_feed(transcribe_session* session, const float* samples, int32_t n_samples,
                              transcribe_stream_update* update) {
  const MoonshineStreamingModel* model = usable_model(session);
  if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<MoonshineStreamingSession&>(*session);
  if (abort_requested(*session)) return TRANSCRIBE_ERR_ABORTED;
  StreamState& st = s.stream;
  st.pcm.insert(st.pcm.end(), samples, samples + n_samples);
  s.audio_fed_us += static_cast<int64_t>(n_samples) * 1000000 / kSampleRate;
  // Counted from the start of the stream, trimmed samples included. A partial frame at the end
  // waits for a later feed.
  const int64_t available64 = (st.pcm_start + static_cast<int64_t>(st.pcm.size())) / st.frame_samples;
  const int32_t available = static_cast<int32_t>(std::min<int64_t>(available64, INT32_MAX));
  // The last right_total frames still lack audio to their right. With 20 available and a reach of
  // 6, frames up to 14 can become final; early on the value may be negative and the test below
  // fails.
  const int32_t ready = available - st.right_total;
  bool changed = false;
  if (ready > st.n_committed) {
    transcribe_status status =
        flush(s, *model, std::max(st.n_committed - st.left_total, 0), available, st.n_committed, ready);
    if (status != TRANSCRIBE_OK) return status;
    s.audio_processed_us = frames_to_us(st.n_committed, st.frame_samples);
    // The next slice starts left_total frames before n_committed and its margin up to 4 more. With
    // 50 committed and left_total 30, audio from frame 16 on is kept, exactly where the next flush
    // begins.
    const int64_t keep_from =
        static_cast<int64_t>(std::max(st.n_committed - (st.left_total + kMarginFrames), 0)) *
        st.frame_samples;
    if (keep_from > st.pcm_start && keep_from - st.pcm_start < static_cast<int64_t>(st.pcm.size())) {
      st.pcm.erase(st.pcm.begin(), st.pcm.begin() + static_cast<ptrdiff_t>(keep_from - st.pcm_start));
      st.pcm_start = keep_from;
    }
    const int32_t pending = st.n_committed - st.n_decoded;
    // Each decode covers the whole memory from the start, so its cost grows with the stream;
    // waiting for a full interval limits how often it is paid.
    if (pending > 0 && pending >= st.interval_frames) {
      const std::string before = s.text;
      status = cross_kv_commit(s, *model, false);
      if (status != TRANSCRIBE_OK) return status;
      std::vector<int32_t> ids;
      for (const TokenResult& t : s.tokens) ids.push_back(t.id);
      // The maximum keeps the stable count from falling when a later decode agrees on fewer
      // tokens.
      s.stable_tokens = std::max(s.stable_tokens, agreement_length(s, ids));
      changed = s.text != before;
      if (changed) s.revision += 1;
    }
  }
  stream_report_progress(s, update, changed);
  return TRANSCRIBE_OK;
}

// Commits the frames that were waiting for audio to their right, decodes once more if needed and
// marks the result as settled. Both error paths still report progress, with valid telling whether
// a result remains.
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  const MoonshineStreamingModel* model = usable_model(session);
  if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<MoonshineStreamingSession&>(*session);
  StreamState& st = s.stream;
  if (!st.pcm.empty() || st.pcm_start > 0) {
    const int32_t W = model->hparams.frame_len;
    const int64_t absolute = st.pcm_start + static_cast<int64_t>(st.pcm.size());
    // The remainder is taken from the absolute sample count, so frame boundaries stay aligned with
    // the start of the stream after trimming. With W = 80 and 1000 samples in all, the remainder
    // is 40 and 40 zeros are added.
    if (absolute % W != 0) st.pcm.resize(st.pcm.size() + static_cast<size_t>(W - absolute % W), 0.0f);
    const int64_t total64 = (st.pcm_start + static_cast<int64_t>(st.pcm.size())) / st.frame_samples;
    const int32_t total = static_cast<int32_t>(std::min<int64_t>(total64, INT32_MAX));
    if (st.n_committed < total) {
      // No more audio will come, so the slice end and the commit end are the same and the last
      // frames do without their right context.
      const transcribe_status status =
          flush(s, *model, std::max(st.n_committed - st.left_total, 0), total, st.n_committed, total);
      if (status != TRANSCRIBE_OK) {
        stream_report_progress(s, update, s.valid);
        return status;
      }
    }
    if (st.n_committed > 0) {
      // If the last feed already decoded every committed frame and its result is valid, that text
      // stands and the second decode is spared.
      if (st.n_decoded < st.n_committed || !s.valid) {
        const transcribe_status status = cross_kv_commit(s, *model, true);
        if (status != TRANSCRIBE_OK) {
          stream_report_progress(s, update, s.valid);
          return status;
        }
      }
      stream_commit_all(s);
      st.history.clear();
      s.revision += 1;
      stream_report_progress(s, update, s.valid);
      return TRANSCRIBE_OK;
    }
  }
  // Reached when no audio came or it did not fill one encoder frame. There is nothing to decode,
  // so all fed audio counts as processed.
  s.audio_processed_us = s.audio_fed_us;
  s.revision += 1;
  stream_report_progress(s, update, false);
  return TRANSCRIBE_OK;
}

// A null session or one of another family makes the cast give null and is ignored. The layer
// count, window totals and interval from stream_begin stay in place.
void stream_reset(transcribe_session* session) {
  auto* s = dynamic_cast<MoonshineStreamingSession*>(session);
  if (s == nullptr) return;
  StreamState& st = s->stream;
  st.pcm.clear();
  st.pcm_start = 0;
  for (auto& k : st.cross_k) k.clear();
  for (auto& v : st.cross_v) v.clear();
  st.n_committed = 0;
  st.n_decoded = 0;
  st.history.clear();
}

}  // namespace transcribe::moonshine_streaming

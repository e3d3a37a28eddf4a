/*
 * Diarizes a recording chunk by chunk while keeping a bounded memory of earlier speech. Each chunk
 * is pre-encoded in one graph, then joined behind the speaker cache and the FIFO of recent frames
 * for a second graph that yields probabilities for all three parts. The chunk's own frames go to
 * the output and into the FIFO; the FIFO's oldest frames move on to the cache, which is shrunk to
 * its most telling frames when it grows too long. All of this lives in SortformerStreamState,
 * which the pass resets at its start. A separate pass runs the whole recording through one graph
 * for tensor dumps.
 */
#include "speech/core/diarizer/sortformer_stream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/env.h"
#include "speech/core/log.h"
#include "speech/core/metadata_context.h"
#include "speech/core/model.h"

namespace transcribe::sortformer {
namespace {

// A streaming chunk builds two graphs in one context, the offline pass a single one. These bytes
// hold tensor and graph descriptions; the scheduler allocates the data itself.
constexpr size_t kChunkCtxBytes = 32u * 1024 * 1024;
constexpr size_t kOfflineCtxBytes = 16u * 1024 * 1024;
constexpr size_t kGraphNodes = 8192;
constexpr float kLn2 = 0.6931472f;

struct Preset {
  const char* name;
  int32_t chunk_len, right_context, fifo_len, update_period, spkcache_len;
};
// The order matters: preset numbers 1 to 3 select the first three rows, and the last can be
// reached only by its name.
constexpr Preset kPresets[] = {
    {"very_high_latency", 340, 40, 40, 300, 188},
    {"high_latency", 124, 1, 124, 124, 188},
    {"low_latency", 6, 7, 188, 144, 188},
    {"small", 20, 1, 10, 20, 24},
};

// Touches just these five fields; left context, silence and scoring settings keep their values.
void apply_preset(SortformerStreamSettings& s, const Preset& p) {
  s.chunk_len = p.chunk_len;
  s.right_context = p.right_context;
  s.fifo_len = p.fifo_len;
  s.spkcache_update_period = p.update_period;
  s.spkcache_len = p.spkcache_len;
}

// Leading blanks, a sign and base-10 digits; trailing text ignored; no digit, no change.
void env_int(const char* name, int32_t& field) {
  const char* text = env_str(name);
  if (text == nullptr) return;
  // strtol reports overflow through errno but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // The explicit limits are needed where long has 64 bits: 3000000000 parses without ERANGE there
  // but does not fit the field.
  if (end == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return;
  field = static_cast<int32_t>(v);
}

// Also records the abort in the session, so the reason is known there and not only from the status
// returned.
bool abort_requested(transcribe_session* session) {
  if (session == nullptr || session->abort_callback == nullptr) return false;
  if (!session->abort_callback(session->abort_user_data)) return false;
  session->aborted = true;
  return true;
}

ggml_tensor* input_2d(ggml_context* ctx, int64_t ne0, int64_t ne1, const char* name) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Reset, allocate, compute. 0, or 4 (`compute_message` logged only for a compute failure).
transcribe_status compute(ggml_backend_sched* sched, ggml_cgraph* graph, int32_t n_threads,
                          const std::function<void()>& set_inputs, const char* compute_message) {
  // The order is fixed: the reset drops the previous graph's allocation, and input tensors have no
  // memory to write to until the allocation succeeds. That is why the inputs arrive as a callback
  // and not as data set beforehand.
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  set_inputs();
  sched_set_n_threads(sched, n_threads);
  if (ggml_backend_sched_graph_compute(sched, graph) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s", compute_message);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

struct ChunkWindow {
  int32_t start = 0, end = 0;  // mel frames [start, end)
  // Encoder frames at either end that serve only as context: they are seen by the network but
  // yield no output in this step.
  int32_t left_out = 0, right_out = 0;
  int32_t drop = 0;  // encoder frames dropped after pre-encoding
  int32_t next = 0;  // the first mel frame not yet covered afterwards
};

// Here g is the first uncovered mel frame, N the frame count and u the mel frames per encoder
// frame. With u = 8, chunk_len 6, left context 1, right context 7, g = 48 and N = 1000, the chunk
// covers [48, 96), the window is [40, 152), left_out is 1, right_out is 7 and next is 96.
ChunkWindow chunk_window(const SortformerStreamSettings& s, int32_t g, int32_t N, int32_t u, bool first) {
  ChunkWindow w;
  const int64_t chunk = static_cast<int64_t>(s.chunk_len) * u;
  // In this mode the first chunk has its own length in mel frames. Later windows reach back by
  // chunk_overlap mel frames, and the encoder frames this repeats are removed by drop, not by
  // left_out.
  if (s.first_chunk_len >= 1) {
    if (first) {
      w.start = 0;
      w.end = std::min(N, s.first_chunk_len);
    } else {
      w.start =
          static_cast<int32_t>(std::max<int64_t>(0, static_cast<int64_t>(g) - std::max(s.chunk_overlap, 0)));
      w.end = static_cast<int32_t>(std::min<int64_t>(N, g + chunk));
      w.drop = s.chunk_drop;
    }
    w.next = w.end;
    return w;
  }
  // Negative contexts count as none, so that no window reaches outside the features.
  const int64_t left = std::min<int64_t>(g, static_cast<int64_t>(std::max(s.left_context, 0)) * u);
  const int32_t end = static_cast<int32_t>(std::min<int64_t>(N, g + chunk));
  const int64_t right = std::min<int64_t>(N - end, static_cast<int64_t>(std::max(s.right_context, 0)) * u);
  w.start = static_cast<int32_t>(g - left);
  w.end = static_cast<int32_t>(end + right);
  // In this mode g advances by whole chunks, so left is a multiple of u and divides exactly. The
  // right side can be cut short by the end of the features and is rounded up: 9 mel frames with u
  // = 8 count as 2 encoder frames.
  w.left_out = static_cast<int32_t>((left + u / 2) / u);
  w.right_out = static_cast<int32_t>((right + u - 1) / u);
  w.next = end;
  return w;
}

// One shrink's choice, for comparing the cache selection against another implementation.
void dump_shrink(int32_t number, const std::vector<float>& input, int32_t N,
                 const std::vector<float>& kept_probs, const std::vector<float>& frame_idx,
                 const std::vector<float>& is_disabled, int32_t K, int32_t S) {
  const auto dump = [number](const char* what, const std::vector<float>& values, const int64_t* shape,
                             int32_t n_dims) {
    char name[64];
    std::snprintf(name, sizeof name, "compress.%03d.%s", number, what);
    int64_t count = 1;
    for (int32_t d = 0; d < n_dims; ++d) count *= shape[d];
    dump_host_f32(name, values.data(), count, shape, n_dims, "compress");
  };
  const int64_t input_shape[2] = {N, S}, kept_shape[2] = {K, S}, slots[1] = {K};
  dump("input_preds", input, input_shape, 2);
  dump("frame_idx", frame_idx, slots, 1);
  dump("is_disabled", is_disabled, slots, 1);
  dump("spkcache_preds", kept_probs, kept_shape, 2);
}

// The source must not lie inside dst, since the insertion may move dst's storage.
void append_rows(std::vector<float>& dst, const float* src, int64_t rows, int64_t width) {
  if (rows > 0) dst.insert(dst.end(), src, src + rows * width);
}

}  // namespace

SortformerStreamState::~SortformerStreamState() {
  free_chunk_ctx();
}

void SortformerStreamState::free_chunk_ctx() {
  chunk_ctx.reset();
}

// Scratch buffers, the chunk context and the graph observer are left alone. The silence profile
// gets its full width of zeros at once, because a shrink may copy it before any silent frame was
// seen.
void SortformerStreamState::reset(int32_t d) {
  cache_emb.clear();
  cache_probs.clear();
  cache_len = 0;
  cache_probs_valid = false;
  fifo_emb.clear();
  fifo_probs.clear();
  fifo_len = 0;
  silence_profile.assign(static_cast<size_t>(std::max(d, 0)), 0.0f);
  silence_count = 0;
  out_probs.clear();
  out_frames = 0;
  shrink_count = 0;
  chunks = 0;
}

// Later sources win: the file's values, then the numbered preset, then the preset named in the
// environment, then the single variables. A file value below 1 falls back to 188, except for the
// FIFO length, where 0 is meaningful and means that no frames are held back.
SortformerStreamSettings sortformer_stream_settings(const SortformerHParams& hp, uint32_t preset) {
  SortformerStreamSettings s;
  s.chunk_len = hp.stream_chunk_len >= 1 ? hp.stream_chunk_len : 188;
  s.fifo_len = hp.stream_fifo_len;
  s.spkcache_len = hp.stream_spkcache_len >= 1 ? hp.stream_spkcache_len : 188;
  s.spkcache_update_period = hp.stream_spkcache_update_period >= 1 ? hp.stream_spkcache_update_period : 188;
  // Any other number keeps the values from the file, and an unknown name below likewise changes
  // nothing.
  if (preset >= 1 && preset <= 3) apply_preset(s, kPresets[preset - 1]);
  if (const char* name = env_str("TRANSCRIBE_SORTFORMER_STREAM_PRESET")) {
    for (const Preset& p : kPresets) {
      if (std::strcmp(name, p.name) == 0) apply_preset(s, p);
    }
  }
  // These values are stored without a range check. A chunk length below 1 is refused later by
  // sortformer_streaming_pass.
  env_int("TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", s.chunk_len);
  env_int("TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", s.fifo_len);
  env_int("TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", s.spkcache_len);
  env_int("TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", s.spkcache_update_period);
  env_int("TRANSCRIBE_SORTFORMER_STREAM_RC", s.right_context);
  env_int("TRANSCRIBE_SORTFORMER_STREAM_LC", s.left_context);
  return s;
}

// For each speaker column, adds scale * ln 2 to the k highest scores, or to all N when k is
// larger. Scores are logarithms, so scale 2 multiplies the underlying value by 4. Minus infinity
// stays as it is, so an excluded frame cannot return.
void raise_top_scores(std::vector<float>& scores, int32_t N, int32_t S, int32_t k, float scale) {
  if (k < 1 || N < 1) return;
  const int32_t take = std::min(N, k);
  std::vector<int32_t> rows(static_cast<size_t>(N));
  for (int32_t s = 0; s < S; ++s) {
    std::iota(rows.begin(), rows.end(), 0);
    // The stable sort lets the earlier frame win a tie, which keeps the choice reproducible.
    std::stable_sort(rows.begin(), rows.end(), [&](int32_t a, int32_t b) {
      return scores[static_cast<size_t>(a) * S + s] > scores[static_cast<size_t>(b) * S + s];
    });
    for (int32_t i = 0; i < take; ++i) scores[static_cast<size_t>(rows[i]) * S + s] += scale * kLn2;
  }
}

// Reduces the N cached frames to exactly K slots, picked by a score per frame and speaker. Needs
// cache_probs to hold N rows that match cache_emb. Speakers get boosts for their best frames and
// reserved silence slots, so that a talkative one does not push the others out.
void sortformer_shrink_speaker_cache(SortformerStreamState& st, const SortformerStreamSettings& cfg,
                                     int32_t S, int32_t D) {
  const int32_t N = st.cache_len;
  const int32_t K = std::max(cfg.spkcache_len, 0);
  const int32_t U = std::max(cfg.silence_frames_per_speaker, 0);
  // The frames each speaker could hold if the cache were shared evenly, less the silence slots. K
  // = 188, S = 4 and U = 3 give 47 - 3 = 44. The boosts and the minimum below are fractions of
  // this number.
  const float q = static_cast<float>(S > 0 ? K / S - U : -U);
  const float floor_v = cfg.score_floor;
  const float* p = st.cache_probs.data();
  const float neg_inf = -INFINITY;

  std::vector<float> score(static_cast<size_t>(N) * S);
  for (int32_t n = 0; n < N; ++n) {
    double base = 0.0;
    for (int32_t s = 0; s < S; ++s) base += std::log(std::max(1.0f - p[n * S + s], floor_v));
    for (int32_t s = 0; s < S; ++s) {
      const float v = p[n * S + s];
      // The speaker's own log(1 - v) cancels against its share of base, leaving ln(2 * v * product
      // of (1 - p) over the other speakers), apart from the floor. With v = 0.9 and one other
      // speaker at 0.2 this is ln 1.44 = 0.36; with the other at 0.6 it is ln 0.72 = -0.33. Clear
      // single speech therefore scores above zero and overlapped speech below.
      float sc = std::log(std::max(v, floor_v)) - std::log(std::max(1.0f - v, floor_v)) +
                 static_cast<float>(base) + kLn2;
      // Written as a negation so that a NaN probability is excluded too.
      if (!(v > 0.5f)) sc = neg_inf;
      score[static_cast<size_t>(n) * S + s] = sc;
    }
  }
  const int64_t min_positive = static_cast<int64_t>(std::floor(cfg.min_positive_fraction * q));
  for (int32_t s = 0; s < S; ++s) {
    int64_t positive = 0;
    for (int32_t n = 0; n < N; ++n) positive += score[static_cast<size_t>(n) * S + s] > 0.0f ? 1 : 0;
    // A speaker with few clear frames keeps the overlapped ones as candidates; otherwise that
    // speaker could vanish from the cache. The others lose every frame whose score is not
    // positive.
    if (positive < min_positive) continue;
    for (int32_t n = 0; n < N; ++n) {
      float& sc = score[static_cast<size_t>(n) * S + s];
      if (!(sc > 0.0f)) sc = neg_inf;
    }
  }
  // Frames from index K on were appended last; after an earlier shrink, the first K are the ones
  // it kept. The bonus helps new frames compete with those.
  if (cfg.recent_bonus > 0.0f && K < N) {
    for (int32_t n = K; n < N; ++n)
      for (int32_t s = 0; s < S; ++s) score[static_cast<size_t>(n) * S + s] += cfg.recent_bonus;
  }
  // The two boosts add up: a frame picked by both calls gains 3 * ln 2, about 2.08. The second
  // call ranks the scores already raised by the first.
  raise_top_scores(score, N, S, static_cast<int32_t>(std::floor(cfg.strong_boost_fraction * q)), 2.0f);
  raise_top_scores(score, N, S, static_cast<int32_t>(std::floor(cfg.weak_boost_fraction * q)), 1.0f);

  // Speaker-major index over N frames plus U silence slots per speaker.
  const int64_t rows = static_cast<int64_t>(N) + U;
  const int64_t total = rows * S;
  // Splits an index into speaker and frame: with N = 200 and U = 3 there are 203 rows, so index
  // 410 is speaker 2, frame 4. Rows from N on are silence slots, whose infinite score puts them
  // ahead of every real frame. One frame can be chosen under several speakers and then fills
  // several slots.
  auto score_of = [&](int64_t i) {
    const int64_t s = i / rows, n = i % rows;
    return n >= N ? INFINITY : score[static_cast<size_t>(n) * S + s];
  };
  std::vector<int64_t> order(static_cast<size_t>(total));
  std::iota(order.begin(), order.end(), 0);
  const int64_t keep = std::min<int64_t>(K, total);
  // Equal scores, such as those of all the silence slots, are ordered by index, so the result does
  // not depend on the sorting algorithm.
  std::partial_sort(order.begin(), order.begin() + keep, order.end(), [&](int64_t a, int64_t b) {
    const float sa = score_of(a), sb = score_of(b);
    return sa > sb || (sa == sb && a < b);
  });
  // Slots without a usable candidate keep the empty marker, as do those whose best remaining
  // candidate was excluded with minus infinity.
  std::vector<int64_t> kept(static_cast<size_t>(K), cfg.empty_slot_index);
  for (int64_t i = 0; i < keep; ++i) {
    const float sc = score_of(order[i]);
    kept[i] = std::isinf(sc) && sc < 0.0f ? cfg.empty_slot_index : order[i];
  }
  // Replaces score order by index order: the chosen frames end up grouped by speaker and in time
  // order within each group.
  std::sort(kept.begin(), kept.end());

  std::vector<float> emb(static_cast<size_t>(K) * D), probs(static_cast<size_t>(K) * S, 0.0f);
  std::vector<float> frame_idx(static_cast<size_t>(K), 0.0f), is_disabled(static_cast<size_t>(K), 1.0f);
  for (int32_t j = 0; j < K; ++j) {
    const int64_t i = kept[j];
    // With no frames and no silence slots rows is 0, and the maximum keeps the remainder defined
    // until the test below sorts the slot out.
    const int64_t n = i % std::max<int64_t>(rows, 1);
    float* e = emb.data() + static_cast<size_t>(j) * D;
    // Silence and empty slots are both filled with the mean silent embedding, and their
    // probabilities stay zero for every speaker.
    if (i == cfg.empty_slot_index || i < 0 || i >= total || n >= N) {
      std::copy(st.silence_profile.begin(), st.silence_profile.begin() + D, e);
      continue;
    }
    frame_idx[static_cast<size_t>(j)] = static_cast<float>(n);
    is_disabled[static_cast<size_t>(j)] = 0.0f;
    std::copy_n(st.cache_emb.data() + n * D, D, e);
    std::copy_n(st.cache_probs.data() + n * S, S, probs.data() + static_cast<size_t>(j) * S);
  }
  if (debug_dump_enabled() && env_str("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP") != nullptr)
    dump_shrink(st.shrink_count, st.cache_probs, N, probs, frame_idx, is_disabled, K, S);
  // The old arrays are replaced only here, since the copies and the dump above still read them.
  st.cache_emb = std::move(emb);
  st.cache_probs = std::move(probs);
  st.cache_len = K;
  st.shrink_count += 1;
}

// Takes one network result into the state. P holds G rows in the order cache, FIFO, chunk, and
// must come from the state as it is on entry, since L and F locate the rows.
void sortformer_chunk_update(SortformerStreamState& st, const SortformerStreamSettings& cfg, int32_t S,
                             int32_t D, const float* chunk_emb, int32_t C, const float* P, int32_t G,
                             int32_t left_out, int32_t right_out) {
  const int32_t L = st.cache_len;
  const int32_t F = st.fifo_len;
  left_out = std::clamp(left_out, 0, C);
  // B counts the chunk's own frames without context, limited to the rows P has. With L = 188, F =
  // 40, C = 14, left_out 1 and right_out 7, G is 242 and B is min(6, 13) = 6; these start at row
  // 229 of P.
  const int32_t B = std::max(0, std::min(C - left_out - std::max(right_out, 0), G - L - F - left_out));
  // The FIFO's probabilities as the network sees them now.
  if (F > 0) st.fifo_probs.assign(P + static_cast<size_t>(L) * S, P + static_cast<size_t>(L + F) * S);
  const float* core = P + static_cast<size_t>(L + F + left_out) * S;
  append_rows(st.fifo_emb, chunk_emb + static_cast<size_t>(left_out) * D, B, D);
  append_rows(st.fifo_probs, core, B, S);
  st.fifo_len += B;

  if (st.fifo_len > cfg.fifo_len) {
    const int32_t Fn = st.fifo_len;
    // Removes at least the excess, but normally a whole update period, so that the cache is not
    // shrunk at every chunk. With a limit of 188, a period of 144 and 194 frames held, 144 leave
    // and 50 stay. The next line stops at what the FIFO holds.
    int64_t pop = std::max<int64_t>(static_cast<int64_t>(Fn) - cfg.fifo_len, cfg.spkcache_update_period);
    pop = std::min<int64_t>(pop, Fn);
    // Both pointers lead into the FIFO's storage and are good only until the erase calls below, so
    // everything taken from the departing rows must be copied before that.
    const float* pe = st.fifo_emb.data();
    const float* pp = st.fifo_probs.data();
    int64_t silent = 0;
    std::vector<double> sum(static_cast<size_t>(D), 0.0);
    for (int64_t r = 0; r < pop; ++r) {
      bool is_silent = false;
      if (S < 1) {
        is_silent = cfg.silence_threshold > 0.0f;
      } else {
        float total = 0.0f;
        for (int32_t s = 0; s < S; ++s) total += pp[r * S + s];
        // A frame is silent when the probabilities of all speakers together stay below the
        // threshold, not when each one does.
        is_silent = total < cfg.silence_threshold;
      }
      if (!is_silent) continue;
      ++silent;
      for (int32_t d = 0; d < D; ++d) sum[d] += pe[r * D + d];
    }
    if (silent >= 1) {
      // Running mean over all silent frames so far. With a count of 2, a mean of 1.0 and two new
      // frames summing to 6, it becomes (6 + 2) / 4 = 2.0. The count must be raised only after the
      // loop, because every dimension uses the old one.
      for (int32_t d = 0; d < D; ++d)
        st.silence_profile[d] =
            static_cast<float>((sum[d] + static_cast<double>(st.silence_profile[d]) * st.silence_count) /
                               (st.silence_count + silent));
      st.silence_count += silent;
    }
    const int32_t L_old = st.cache_len;
    append_rows(st.cache_emb, pe, pop, D);
    st.cache_len += static_cast<int32_t>(pop);
    // Before the first shrink the cache has embeddings only, and its probabilities are taken from
    // P when they are first needed.
    if (st.cache_probs_valid) append_rows(st.cache_probs, pp, pop, S);
    std::vector<float> popped_probs(pp, pp + pop * S);
    st.fifo_emb.erase(st.fifo_emb.begin(), st.fifo_emb.begin() + pop * D);
    st.fifo_probs.erase(st.fifo_probs.begin(), st.fifo_probs.begin() + pop * S);
    st.fifo_len -= static_cast<int32_t>(pop);
    if (st.cache_len > cfg.spkcache_len) {
      if (!st.cache_probs_valid) {
        // First shrink: the cached frames take their probabilities from this run's leading rows,
        // and the frames just popped follow in the same order as their embeddings. From then on
        // the stored values are carried along and not refreshed from P.
        st.cache_probs.assign(P, P + static_cast<size_t>(std::min(L_old, G)) * S);
        st.cache_probs.resize(static_cast<size_t>(L_old) * S, 0.0f);
        st.cache_probs.insert(st.cache_probs.end(), popped_probs.begin(), popped_probs.end());
        st.cache_probs_valid = true;
      }
      sortformer_shrink_speaker_cache(st, cfg, S, D);
    }
  }
  // Output rows are final. Later runs refresh a frame's probabilities while it sits in the FIFO,
  // but do not touch out_probs. core points into P, so the FIFO changes above did not affect it.
  append_rows(st.out_probs, core, B, S);
  st.out_frames += B;
}

// Features are laid out as n_mels rows of N frames. Results gather in st.out_probs; after an abort
// or a failed chunk, st still holds the frames finished before it.
transcribe_status sortformer_streaming_pass(SortformerStreamState& st, const SortformerHParams& hp,
                                            const SortformerConformerWeights& conformer,
                                            const SortformerHeadWeights& head, const char* backend_name,
                                            ggml_backend_sched* sched, int32_t n_threads,
                                            const SortformerStreamSettings& cfg, const float* mel,
                                            int32_t n_mels, int32_t N, transcribe_session* session) {
  const int32_t u = hp.enc_subsampling_factor;
  const int32_t D = hp.enc_d_model;
  const int32_t S = hp.max_speakers;
  if (u < 1 || mel == nullptr || sched == nullptr || cfg.chunk_len < 1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  st.reset(D);
  // The two ways of windowing exclude each other: with a first chunk length, the overlap and drop
  // settings take the place of the contexts.
  if (cfg.first_chunk_len >= 1 && (cfg.left_context != 0 || cfg.right_context != 0))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Empty input succeeds with a freshly reset state, whatever n_mels says.
  if (N < 1) return TRANSCRIBE_OK;
  if (n_mels != hp.num_mels) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const NetworkSwitches switches = network_switches(backend_name);

  bool first = true;
  for (int32_t g = 0; g < N;) {
    if (abort_requested(session)) return TRANSCRIBE_ERR_ABORTED;
    const ChunkWindow w = chunk_window(cfg, g, N, u, first);
    first = false;
    // Advanced before any continue below, so a skipped chunk cannot repeat forever.
    g = w.next;
    const int32_t wlen = w.end - w.start;
    if (wlen < 1) continue;

    // Ends the previous chunk's tensors and graphs. Whatever must outlive a chunk has already been
    // copied into host vectors of the state.
    st.free_chunk_ctx();
    st.chunk_ctx = metadata_context(kChunkCtxBytes);
    if (st.chunk_ctx == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_context* ctx = st.chunk_ctx.get();
    debug_push_scope("stream.chunk");
    // A destructor closes the scope, because the loop body is left by several returns and a
    // continue as well as by its end.
    struct ScopeCloser {
      ~ScopeCloser() { debug_pop_scope(); }
    } closer;

    ggml_tensor* mel_in = input_2d(ctx, wlen, n_mels, "chunk.mel.in");
    st.mel_window.resize(static_cast<size_t>(wlen) * n_mels);
    // Copies the window bin by bin, since neighbouring bins lie N values apart in the source but
    // wlen apart in the tensor. With N = 1000 and start 40, bin 2 is read from value 2040.
    for (int32_t m = 0; m < n_mels; ++m)
      std::copy_n(mel + static_cast<size_t>(m) * N + w.start, wlen,
                  st.mel_window.data() + static_cast<size_t>(m) * wlen);
    ggml_tensor* emb = sortformer_pre_encode(ctx, conformer, mel_in, switches);
    if (emb == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Marked as an output so that the scheduler does not reuse its memory before it is read back.
    ggml_set_output(emb);
    ggml_cgraph* pre_graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    ggml_build_forward_expand(pre_graph, emb);
    if (st.graph_observer) st.graph_observer(pre_graph);
    st.chunks += 1;
    transcribe_status status = compute(
        sched, pre_graph, n_threads,
        [&] { ggml_backend_tensor_set(mel_in, st.mel_window.data(), 0, ggml_nbytes(mel_in)); },
        "sortformer streaming: pre_encode compute failed");
    if (status != TRANSCRIBE_OK) return status;
    // The frame count is taken from the built graph, so it follows the pre-encoder's own rounding.
    int32_t C = static_cast<int32_t>(emb->ne[1]);
    st.chunk_emb.resize(static_cast<size_t>(C) * D);
    ggml_backend_tensor_get(emb, st.chunk_emb.data(), 0, st.chunk_emb.size() * sizeof(float));
    if (w.drop >= 1) {
      // Nothing new is left after the drop, so the chunk adds neither output nor FIFO frames.
      if (w.drop >= C) continue;
      st.chunk_emb.erase(st.chunk_emb.begin(), st.chunk_emb.begin() + static_cast<size_t>(w.drop) * D);
      C -= w.drop;
    }

    const int32_t L = st.cache_len, F = st.fifo_len;
    const int32_t G = L + F + C;
    // The order cache, FIFO, chunk is the layout sortformer_chunk_update expects in the
    // probabilities.
    st.concat.clear();
    append_rows(st.concat, st.cache_emb.data(), L, D);
    append_rows(st.concat, st.fifo_emb.data(), F, D);
    append_rows(st.concat, st.chunk_emb.data(), C, D);
    // Covers every offset between two of G frames: G = 3 needs 5 rows, from 2 down to -2.
    rel_pos_table_fill(st.pos_table, st.pos_freq, 2 * G - 1, D);
    // The second graph starts from host data instead of the first graph's tensor, because the next
    // compute call resets the scheduler and with it that tensor's memory.
    ggml_tensor* x_in = input_2d(ctx, D, G, "stream.concat.in");
    ggml_tensor* pos_in = input_2d(ctx, D, 2 * G - 1, "stream.pos_emb.in");
    ggml_tensor* probs = sortformer_network(ctx, hp, conformer, head, x_in, pos_in, switches);
    if (probs == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_set_output(probs);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    ggml_build_forward_expand(graph, probs);
    if (st.graph_observer) st.graph_observer(graph);
    status = compute(
        sched, graph, n_threads,
        [&] {
          ggml_backend_tensor_set(x_in, st.concat.data(), 0, ggml_nbytes(x_in));
          ggml_backend_tensor_set(pos_in, st.pos_table.data(), 0, ggml_nbytes(pos_in));
        },
        "sortformer streaming: infer compute failed");
    if (status != TRANSCRIBE_OK) return status;
    st.chunk_probs.resize(static_cast<size_t>(G) * S);
    ggml_backend_tensor_get(probs, st.chunk_probs.data(), 0, st.chunk_probs.size() * sizeof(float));
    sortformer_chunk_update(st, cfg, S, D, st.chunk_emb.data(), C, st.chunk_probs.data(), G, w.left_out,
                            w.right_out);
  }
  return TRANSCRIBE_OK;
}

// Runs the entire recording as one sequence, without cache, FIFO or chunks, and writes the
// intermediates as dumps. Its probabilities are only dumped, not returned to the caller.
transcribe_status sortformer_offline_dump_pass(const SortformerHParams& hp,
                                               const SortformerConformerWeights& conformer,
                                               const SortformerHeadWeights& head, const char* backend_name,
                                               ggml_backend_sched* sched, int32_t n_threads, const float* mel,
                                               int32_t n_mels, int32_t N) {
  const int32_t D = hp.enc_d_model;
  const int32_t S = hp.max_speakers;
  if (mel == nullptr || sched == nullptr || N < 1 || n_mels != hp.num_mels)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t mel_shape[2] = {n_mels, N};
  dump_host_f32("enc.mel.in", mel, static_cast<int64_t>(n_mels) * N, mel_shape, 2, "frontend");

  const ggml_context_ptr owned = metadata_context(kOfflineCtxBytes);
  ggml_context* ctx = owned.get();
  if (ctx == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const NetworkSwitches switches = network_switches(backend_name);
  ggml_tensor* mel_in = input_2d(ctx, N, n_mels, "offline.mel.in");
  ggml_tensor* emb = sortformer_pre_encode(ctx, conformer, mel_in, switches);
  if (emb == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Known as soon as the graph is described, so the position input can be sized before anything is
  // computed.
  const int32_t T = static_cast<int32_t>(emb->ne[1]);
  ggml_tensor* pos_in = input_2d(ctx, D, 2 * static_cast<int64_t>(T) - 1, "offline.pos_emb.in");
  SortformerNetworkTaps taps;
  // The pre-encoder's tensor feeds the network directly, so a single graph and a single compute
  // call suffice here.
  ggml_tensor* probs = sortformer_network(ctx, hp, conformer, head, emb, pos_in, switches, &taps);
  if (probs == nullptr || taps.conformer_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_set_output(probs);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  ggml_build_forward_expand(graph, probs);
  std::vector<float> pos_table, pos_freq;
  rel_pos_table_fill(pos_table, pos_freq, 2 * T - 1, D);
  const transcribe_status status = compute(
      sched, graph, n_threads,
      [&] {
        ggml_backend_tensor_set(mel_in, mel, 0, ggml_nbytes(mel_in));
        ggml_backend_tensor_set(pos_in, pos_table.data(), 0, ggml_nbytes(pos_in));
      },
      "sortformer offline forward: graph_compute failed");
  if (status != TRANSCRIBE_OK) return status;
  // The taps can be read only now: before the computation they are bare descriptions, and the next
  // use of the scheduler would give up their memory.
  dump_tensor("enc.fastconformer.out", taps.conformer_out, "encoder");
  dump_tensor("enc.encoder_proj.out", taps.encoder_proj, "encoder");
  dump_tensor("enc.transformer.out", taps.transformer_out, "encoder");
  std::vector<float> host(static_cast<size_t>(T) * S);
  ggml_backend_tensor_get(probs, host.data(), 0, host.size() * sizeof(float));
  const int64_t probs_shape[2] = {T, S};
  dump_host_f32("diar.preds_offline", host.data(), static_cast<int64_t>(host.size()), probs_shape, 2,
                "encoder");
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::sortformer

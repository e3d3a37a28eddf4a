/*
 * Diarizes the recording, then transcribes it once per speaker heard and merges the transcripts
 * into the session. A speaker counts as heard when one of its diarizer probabilities exceeds
 * kActive. By default stream_speakers walks one chunk grid and lends the session's stream state to
 * each speaker in turn; with the offline switch set, offline_speakers runs the whole recording
 * once per speaker. Both fill a list of SpeakerResult with full token and word detail, which
 * merge_speaker_results needs, and the requested granularity is applied after the merge. The
 * probabilities stay in the session's diar_stream and are read until the end of the run.
 */
#include "speech/models/parakeet/multitalker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/diarizer/sortformer_segments.h"
#include "speech/core/diarizer/sortformer_stream.h"
#include "speech/core/env.h"
#include "speech/core/log.h"
#include "speech/core/session_graph.h"
#include "speech/models/parakeet/model.h"
#include "speech/models/parakeet/run.h"
#include "speech/models/parakeet/session.h"
#include "speech/models/parakeet/stream.h"

namespace transcribe::parakeet {
namespace {

// Compared with a strict greater-than throughout, so a probability of exactly 0.5 counts as
// silence.
constexpr float kActive = 0.5f;
constexpr float kMaskedFill = -16.6355f;

// The low half holds first and the high half second: pack_pair(2, 3) is 3 * 2^32 + 2 =
// 12884901890. The casts through uint32_t stop a negative first from sign-extending over the high
// half.
int64_t pack_pair(int32_t first, int32_t second) {
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(first)) |
                              static_cast<uint64_t>(static_cast<uint32_t>(second)) << 32);
}
int32_t pair_first(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}
int32_t pair_second(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
}

// Probabilities p[f][s]: W frames of S speakers.
struct Diarization {
  // Borrowed, not owned: the buffer must outlive this view and must not be resized while the view
  // is in use.
  const float* p = nullptr;
  int32_t W = 0, S = 0;
  float at(int32_t f, int32_t s) const { return p[static_cast<size_t>(f) * S + s]; }
  // The range is half open and clipped to [0, W), so callers may pass a negative start or an end
  // past the last frame. An empty range gives 0, which reads as silence.
  float max_over(int32_t s, int32_t from, int32_t to) const {
    float m = 0.0f;
    for (int32_t f = std::max(from, 0); f < std::min(to, W); ++f) m = std::max(m, at(f, s));
    return m;
  }
};

// The reference-compatible background rule, chosen once per process.
bool reference_background_rule() {
  // Presence of the variable turns the rule on, whatever its value, so setting it to 0 also
  // enables it. The static keeps the first answer, and later changes to the environment have no
  // effect.
  static const bool on = std::getenv("TRANSCRIBE_MULTITALKER_REF_BG_COMPAT") != nullptr;
  return on;
}

// What one speaker must carry from chunk to chunk. The caches, decoder state, last token, offset,
// first-step flag and emissions trade places with the session's around each step; the frame map,
// masks and initialised flag stay here.
struct SpeakerStreamState {
  int32_t speaker = 0;
  ParakeetStreamCaches caches;
  LstmState decoder;
  int32_t last_token = -1;
  int32_t frame_offset = 0;
  bool first_step = true;
  // Their frame numbers are local to the speaker, counting only the chunks it was fed, until
  // frame_map translates them at the end of stream_speakers.
  std::vector<DecoderEmission> emissions;
  std::vector<int32_t> frame_map;  // local encoder frame -> recording encoder frame
  std::vector<float> speaker_mask, background_mask;
  bool initialised = false;
};

// Moves a speaker's stream state into the session, or back out.
void swap_into_session(ParakeetSession& s, SpeakerStreamState& spk) {
  // The exchange is its own inverse, so one call lends the state and a second call returns it.
  // Calls must come in pairs: in between, spk holds the session's own stream state. A new
  // per-speaker field that chunk_step changes has to be exchanged here too, or speakers would
  // share it.
  s.stream.caches.swap(spk.caches);
  swap_lstm_state(s.stream.decoder, spk.decoder);
  std::swap(s.stream.last_token, spk.last_token);
  std::swap(s.stream.frame_offset, spk.frame_offset);
  std::swap(s.stream.first_step, spk.first_step);
  s.emissions.swap(spk.emissions);
}

// One step of the grid. The window is pre mel columns of earlier context followed by new_frames
// columns, so window_len = pre + new_frames.
struct Chunk {
  int32_t index = 0;
  int32_t window_start = 0;  // mel frame, may be negative
  int32_t window_len = 0;
  int32_t new_frames = 0;
  int32_t drop = 0;
  int32_t pre = 0;  // pre-encode columns before the new frames
};

// The cache-aware chunk grid over N mel frames.
std::vector<Chunk> chunk_grid(const ParakeetHparams& hp, int32_t N) {
  // n is the number of encoder frames a chunk stands for; it is at least 1 so that the grid
  // advances.
  const int32_t S = hp.subsampling_factor, R = hp.att_context_right, n = std::max(R + 1, 1);
  // The first chunk has its own length and later ones take S * n mel frames. With
  // sampling_frames_first = 1, S = 8 and R = 6, chunk 0 covers mel frames 0 to 48, chunk 1 starts
  // at 49 and chunk 2 at 105.
  const int32_t first0 = hp.sampling_frames_first + S * R;
  std::vector<Chunk> grid;
  const int32_t end0 = std::min(first0, N);
  if (end0 < 1) return grid;
  grid.push_back({0, 0, end0, end0, 0, 0});
  for (int32_t k = 1;; ++k) {
    // Computed in 64 bits, because the product of chunk number, S and n could overflow 32 bits
    // before the comparison with N ends the loop.
    const int64_t start = static_cast<int64_t>(first0) + static_cast<int64_t>(k - 1) * S * n;
    if (start >= N) break;
    const int64_t end = std::min<int64_t>(start + static_cast<int64_t>(S) * n, N);
    const int64_t window_start = start - hp.pre_encode_cache_size;
    // An empty range also ends the loop when S is zero, where start would otherwise stay the same
    // for each k.
    if (end - start < 1 || end - window_start < 1) break;
    grid.push_back({k, static_cast<int32_t>(window_start), static_cast<int32_t>(end - window_start),
                    static_cast<int32_t>(end - start), hp.drop_extra_pre_encoded,
                    static_cast<int32_t>(start - window_start)});
  }
  return grid;
}

// Both matrices store one mel band after another, but the row length changes from N to window_len.
// Columns before the recording's start or past its end stay zero.
std::vector<float> chunk_window(const std::vector<float>& mel, int32_t n_mels, int32_t N, const Chunk& c) {
  std::vector<float> out(static_cast<size_t>(n_mels) * c.window_len, 0.0f);
  for (int32_t j = 0; j < c.window_len; ++j) {
    const int32_t frame = c.window_start + j;
    if (frame < 0 || frame >= N) continue;
    for (int32_t b = 0; b < n_mels; ++b)
      out[static_cast<size_t>(b) * c.window_len + j] = mel[static_cast<size_t>(b) * N + frame];
  }
  return out;
}

// Masked mode: the speaker's silent columns are blanked.
void mask_window(std::vector<float>& window, int32_t n_mels, const Chunk& c, int32_t n, int32_t S,
                 const std::vector<float>& speaker_mask, int32_t W) {
  // The context columns before pre are treated as silent even if the speaker talked there.
  const int32_t pre = c.index == 0 ? 0 : c.pre;
  for (int32_t j = 0; j < c.window_len; ++j) {
    bool spoken = false;
    if (j >= pre) {
      // Finds the diarizer frame under a mel column. For chunk 2 with n = 7, pre = 9 and S = 8,
      // column 25 gives 14 + 16 / 8 = 16. Frames past the diarization count as silent.
      const int64_t f = static_cast<int64_t>(c.index) * n + (j - pre) / S;
      spoken = f < W && speaker_mask[static_cast<size_t>(f)] > kActive;
    }
    for (int32_t b = 0; b < n_mels; ++b) {
      float& v = window[static_cast<size_t>(b) * c.window_len + j];
      // The zero test comes first and excludes the other, so a value changes at most once. Exact
      // zeros, padding included, take the fill even in spoken columns; other values become zero in
      // silent columns. Two independent tests would turn freshly blanked values into the fill.
      if (v == 0.0f) {
        v = kMaskedFill;
      } else if (!spoken) {
        v = 0.0f;
      }
    }
  }
}

// Leaves the session's containers moved from, so the session must be cleared before it is used for
// further results.
void move_results(ParakeetSession& s, SpeakerResult& r) {
  r.tokens = std::move(s.tokens);
  r.words = std::move(s.words);
  r.segments = std::move(s.segments);
  r.text = std::move(s.text);
  r.raw_text = std::move(s.raw_text);
}

struct Timer {
  int64_t start = ggml_time_us();
  int64_t elapsed() const { return ggml_time_us() - start; }
};

transcribe_status stream_speakers(ParakeetSession& s, const ParakeetModel& model, const float* samples,
                                  int32_t n_samples, const transcribe_run_params* params,
                                  const Diarization& d, const std::vector<int32_t>& active, bool masked,
                                  std::vector<SpeakerResult>& out, int64_t& frontend_us, int64_t& encode_us,
                                  int64_t& decode_us) {
  // The mel features are computed once and shared. Chunks form the outer loop and speakers the
  // inner one, so all speakers advance through the recording together.
  const ParakeetHparams& hp = model.hparams;
  Timer fe;
  int n_mels = 0, N = 0;
  transcribe_status st =
      model.frontend->compute(samples, static_cast<size_t>(n_samples), s.mel, n_mels, N, 0);
  if (st != TRANSCRIBE_OK) return st;
  frontend_us += fe.elapsed();

  std::vector<SpeakerStreamState> speakers(active.size());
  for (size_t i = 0; i < active.size(); ++i) {
    SpeakerStreamState& spk = speakers[i];
    spk.speaker = active[i];
    spk.speaker_mask.resize(static_cast<size_t>(d.W));
    // The speaker mask keeps the raw probabilities, while the background mask is 0 or 1: it is 1
    // where another active speaker exceeds kActive.
    spk.background_mask.assign(static_cast<size_t>(d.W), 0.0f);
    for (int32_t f = 0; f < d.W; ++f) {
      spk.speaker_mask[f] = d.at(f, spk.speaker);
      for (int32_t other : active)
        if (other != spk.speaker && d.at(f, other) > kActive) spk.background_mask[f] = 1.0f;
    }
  }
  const int32_t n = std::max(hp.att_context_right + 1, 1), S = hp.subsampling_factor;
  // The chunk step reads the language from the stream's run parameters.
  const transcribe_run_params saved_params = s.stream.run_params;
  if (params != nullptr) s.stream.run_params = *params;
  std::vector<float> bg_compat;
  Timer enc;
  for (const Chunk& c : chunk_grid(hp, N)) {
    if (st != TRANSCRIBE_OK) break;
    const int32_t base = c.index * n;
    // Diarized frames that fall in this chunk, from 0 to n. With W = 20 and n = 7, chunk 2 has
    // base 14 and m = 6.
    const int32_t m = std::max(0, std::min(d.W - base, n));
    // The look range covers the previous chunk and this one, so a speaker who stops talking is
    // still fed one more chunk, which lets the end of an utterance come out.
    const int32_t look_from = std::max((c.index - 1) * n, 0), look_to = std::min(d.W, (c.index + 1) * n);
    if (look_to <= look_from) continue;
    int32_t heard = 0;
    for (int32_t spk = 0; spk < d.S; ++spk) heard += d.max_over(spk, look_from, look_to) > kActive ? 1 : 0;
    for (SpeakerStreamState& spk : speakers) {
      // A skipped chunk leaves the speaker's caches and decoder as they were and does not advance
      // its local frame count. This is why frame_map is needed.
      if (d.max_over(spk.speaker, look_from, look_to) <= kActive) continue;
      std::vector<float> window = chunk_window(s.mel, n_mels, N, c);
      const float* spk_mask = nullptr;
      const float* bg_mask = nullptr;
      int32_t mask_len = 0;
      if (masked) {
        mask_window(window, n_mels, c, n, S, spk.speaker_mask, d.W);
      } else if (m >= 1) {
        // m >= 1 guarantees base < W, so these pointers lie inside the masks. Otherwise the masks
        // stay null with length 0.
        spk_mask = spk.speaker_mask.data() + base;
        bg_mask = spk.background_mask.data() + base;
        // This rule scans columns 0 to heard - 1, going by how many speakers were heard and not by
        // which. With two heard, a voice in column 3 adds nothing to the background. bg_compat is
        // declared outside the loops, so bg_mask stays valid through chunk_step.
        if (reference_background_rule()) {
          bg_compat.assign(static_cast<size_t>(m), 0.0f);
          for (int32_t i = 0; i < m; ++i)
            for (int32_t col = 0; col < heard && col < d.S; ++col)
              if (col != spk.speaker && d.at(base + i, col) > kActive) bg_compat[i] = 1.0f;
          bg_mask = bg_compat.data();
        }
        mask_len = m;
      }
      // Must precede the initialisation, which sets up the caches and decoder found in the
      // session.
      swap_into_session(s, spk);
      // Caches are created at the first chunk in which the speaker is fed, and start zeroed with
      // no valid frames.
      if (!spk.initialised) {
        st = init_caches(s, model);
        if (st == TRANSCRIBE_OK) {
          ParakeetStreamCaches& caches = s.stream.caches;
          ggml_backend_buffer_clear(caches.buffer.get(), 0);
          reset_stream_decoder(s, model);
          caches.left = hp.att_context_left;
          caches.right = hp.att_context_right;
          caches.cache_valid_frames = 0;
          caches.chunk_index = 0;
        }
      }
      if (st == TRANSCRIBE_OK) {
        const int32_t before = s.stream.frame_offset;
        char scope[32];
        std::snprintf(scope, sizeof scope, "mt.spk%d.", spk.speaker);
        debug_push_scope(scope);
        st = chunk_step(s, model, window, c.window_len, c.drop, c.new_frames, spk_mask, bg_mask, mask_len);
        debug_pop_scope();
        // The growth of frame_offset tells how many encoder frames the step produced. A speaker
        // first fed at chunk 2 with n = 7 maps local frames 0 to 6 to recording frames 14 to 20.
        if (st == TRANSCRIBE_OK)
          for (int32_t i = 0; i < s.stream.frame_offset - before; ++i) spk.frame_map.push_back(base + i);
      }
      // Runs after a failed step too, so that the session gets its own stream state back before
      // the error is returned.
      swap_into_session(s, spk);
      spk.initialised = true;
      if (st != TRANSCRIBE_OK) break;
    }
  }
  // Covers the whole chunk loop, so decoding done inside chunk_step is counted as encode time. The
  // decode time below covers only the building of results.
  encode_us += enc.elapsed();
  // Restored before the status is checked, so that a failure does not leave this run's parameters
  // in the stream.
  s.stream.run_params = saved_params;
  if (st != TRANSCRIBE_OK) return st;

  Timer dec;
  for (SpeakerStreamState& spk : speakers) {
    if (spk.emissions.empty() || spk.frame_map.empty()) continue;
    const int32_t last = static_cast<int32_t>(spk.frame_map.size()) - 1;
    // Must happen before the results are built, since token times are computed from e.frame. The
    // clamp keeps a frame past the last step within the map.
    for (DecoderEmission& e : spk.emissions) e.frame = spk.frame_map[std::clamp(e.frame, 0, last)];
    transcribe_run_params copy;
    transcribe_run_params_init(&copy);
    if (params != nullptr) copy = *params;
    // Default granularity keeps tokens and words, whose indexes the merge rewrites. The caller's
    // choice is applied once, after merging.
    copy.timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
    session_clear_results(&s);
    s.emissions = std::move(spk.emissions);
    st = parakeet_build_results(s, model, &copy);
    if (st != TRANSCRIBE_OK) return st;
    SpeakerResult r;
    r.speaker = spk.speaker;
    move_results(s, r);
    out.push_back(std::move(r));
  }
  s.emissions.clear();
  decode_us += dec.elapsed();
  return TRANSCRIBE_OK;
}

// Times of a run over the kept frames, mapped back onto the recording (whole ms frames).
int64_t kept_start(int64_t t, int64_t fm, const std::vector<int32_t>& kept) {
  const int64_t k = static_cast<int64_t>(kept.size());
  // With fm = 80 and kept = {7, 8, 9}, a start of 85 ms falls in kept frame 1 and becomes 80 * 8 =
  // 640 ms. Times outside the run are clamped to the first or last kept frame; kept must not be
  // empty.
  return fm * kept[static_cast<size_t>(std::min(k - 1, std::max<int64_t>(t, 0) / fm))];
}
int64_t kept_end(int64_t t, int64_t fm, const std::vector<int32_t>& kept) {
  const int64_t k = static_cast<int64_t>(kept.size());
  // An end time is exclusive, so 1 ms is taken off before the division and a whole frame is added
  // back. With the values above, 160 ms gives 159 / 80 = 1, frame 8, and so 720 ms; without the
  // subtraction it would land in frame 9.
  return fm + fm * kept[static_cast<size_t>(std::min(k - 1, (t >= 2 ? t - 1 : 0) / fm))];
}

transcribe_status offline_speakers(ParakeetSession& s, const ParakeetModel& model, const float* samples,
                                   int32_t n_samples, const transcribe_run_params* params,
                                   const Diarization& d, const std::vector<int32_t>& active, bool masked,
                                   int32_t n, std::vector<SpeakerResult>& out, int64_t& frontend_us,
                                   int64_t& encode_us, int64_t& decode_us) {
  // Cut to whole milliseconds and kept at 1 or more, because kept_start and kept_end divide by it.
  const int64_t fm = std::max<int64_t>(1, static_cast<int64_t>(model.diarizer->hparams.frame_ms()));
  for (int32_t spk : active) {
    SpeakerSupervision sup;
    sup.mode = masked ? 0 : 1;
    sup.speaker_activity.resize(static_cast<size_t>(d.W));
    sup.background_activity.assign(static_cast<size_t>(d.W), 0.0f);
    for (int32_t f = 0; f < d.W; ++f) {
      sup.speaker_activity[f] = d.at(f, spk);
      for (int32_t other : active)
        if (other != spk && d.at(f, other) > kActive) sup.background_activity[f] = 1.0f;
    }
    if (!masked) {
      const int32_t chunks = (d.W + n - 1) / n;
      for (int32_t c = 0; c < chunks; ++c) {
        // The same test as in streaming: a chunk is kept if the speaker is heard in it or in the
        // one before.
        if (d.max_over(spk, n * (c - 1), n * (c + 1)) <= kActive) continue;
        const int32_t e = std::min(d.W, n * (c + 1));
        for (int32_t f = n * c; f < e; ++f) sup.kept_frames.push_back(f);
        // Here e equals d.W, one frame past the diarization. parakeet_encode drops it again if the
        // encoder has no such frame.
        if (c == chunks - 1) sup.kept_frames.push_back(e);
      }
      if (sup.kept_frames.empty()) continue;
    }
    transcribe_run_params copy;
    transcribe_run_params_init(&copy);
    if (params != nullptr) copy = *params;
    copy.timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
    session_clear_results(&s);
    char scope[32];
    std::snprintf(scope, sizeof scope, "mt.spk%d.", spk);
    debug_push_scope(scope);
    const transcribe_status st = parakeet_run_offline(s, model, samples, n_samples, &copy, &sup);
    debug_pop_scope();
    if (st != TRANSCRIBE_OK) return st;
    SpeakerResult r;
    r.speaker = spk;
    move_results(s, r);
    frontend_us += s.frontend_us;
    encode_us += s.encode_us;
    decode_us += s.decode_us;
    // With kept frames the encoder saw a shortened recording, so its times are mapped back. Masked
    // mode keeps the full length and needs no mapping.
    if (!sup.kept_frames.empty()) {
      const std::vector<int32_t>& kept = sup.kept_frames;
      for (TokenResult& t : r.tokens) {
        t.t0_ms = kept_start(t.t0_ms, fm, kept);
        t.t1_ms = kept_end(t.t1_ms, fm, kept);
      }
      for (WordResult& w : r.words) {
        w.t0_ms = kept_start(w.t0_ms, fm, kept);
        w.t1_ms = kept_end(w.t1_ms, fm, kept);
      }
      for (SegmentResult& g : r.segments) {
        g.t0_ms = kept_start(g.t0_ms, fm, kept);
        g.t1_ms = kept_end(g.t1_ms, fm, kept);
      }
    }
    out.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace

void merge_speaker_results(ParakeetSession& s, std::vector<SpeakerResult>& results) {
  session_clear_results(&s);
  // Refers to a segment by index, so that sorting moves small records and not the segments with
  // their text.
  struct Pick {
    size_t result, segment;
    int64_t start;
  };
  std::vector<Pick> picks;
  for (size_t r = 0; r < results.size(); ++r)
    for (size_t g = 0; g < results[r].segments.size(); ++g)
      picks.push_back({r, g, results[r].segments[g].t0_ms});
  // Picks were added by speaker and then by segment, and a stable sort keeps that order for equal
  // start times.
  std::stable_sort(picks.begin(), picks.end(),
                   [](const Pick& a, const Pick& b) { return a.start < b.start; });
  for (const Pick& pick : picks) {
    const SpeakerResult& r = results[pick.result];
    const SegmentResult& seg = r.segments[pick.segment];
    // The sizes before appending are the positions where this segment's tokens, words and the
    // segment itself will start.
    const int32_t T = static_cast<int32_t>(s.tokens.size()), Wd = static_cast<int32_t>(s.words.size()),
                  G = static_cast<int32_t>(s.segments.size());
    const int32_t first_word = pair_first(seg.aux0), n_words = pair_second(seg.aux0);
    const int32_t first_token = pair_first(seg.aux1), n_tokens = pair_second(seg.aux1);
    for (int32_t i = first_token; i < first_token + n_tokens && i < static_cast<int32_t>(r.tokens.size());
         ++i) {
      TokenResult t = r.tokens[i];
      t.extra[0] = G;
      // Rebases an index from the speaker's lists to the merged ones: word 5 of a segment whose
      // first word is 4, appended when the session holds 10 words, becomes 5 - 4 + 10 = 11. The
      // token index of each word is moved the same way below.
      t.extra[1] = t.extra[1] - first_word + Wd;
      s.tokens.push_back(std::move(t));
    }
    for (int32_t i = first_word; i < first_word + n_words && i < static_cast<int32_t>(r.words.size()); ++i) {
      WordResult w = r.words[i];
      w.extra[0] = G;
      w.extra[1] = w.extra[1] - first_token + T;
      s.words.push_back(std::move(w));
    }
    SegmentResult out = seg;
    out.aux0 = pack_pair(Wd, n_words);
    out.aux1 = pack_pair(T, n_tokens);
    out.speaker = r.speaker + 1;
    s.segments.push_back(out);
    if (!seg.text.empty()) s.text += (s.text.empty() ? "" : " ") + seg.text;
    // The raw text belongs to the whole speaker, so it is added only with the speaker's first
    // segment and is not repeated for later ones.
    if (pick.segment == 0) s.raw_text += (s.raw_text.empty() ? "" : " ") + r.raw_text;
  }
}

transcribe_status parakeet_run_multitalker(ParakeetSession& s, const ParakeetModel& model,
                                           const float* samples, int32_t n_samples,
                                           const transcribe_run_params* params) {
  if (model.diarizer == nullptr || !model.diarizer->frontend.has_value() || !model.frontend.has_value())
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  const bool dumping = debug_dump_init();
  const char* mode = std::getenv("TRANSCRIBE_MULTITALKER_MODE");
  const bool masked = mode != nullptr && std::strcmp(mode, "masked") == 0;
  const sortformer::SortformerDiarizer& diar = *model.diarizer;
  const sortformer::SortformerHParams& dhp = diar.hparams;
  const ParakeetHparams& hp = model.hparams;

  int dm = 0, dframes = 0;
  transcribe_status st =
      diar.frontend->compute(samples, static_cast<size_t>(n_samples), s.diar_mel, dm, dframes, 0);
  if (st != TRANSCRIBE_OK) return st;
  if (!ensure_scheduler(s, model)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet multitalker: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  sortformer::SortformerStreamSettings settings = sortformer::sortformer_stream_settings(dhp, 0);
  // A model without right context has no chunk grid: one frame stands for a chunk.
  const int32_t n = std::max(hp.att_context_right + 1, 1);
  // The diarizer is fed on the transcription's own grid: chunk length, first chunk, overlap and
  // drop match chunk_grid. Changing one side alone would misalign speaker activity and encoder
  // frames.
  settings.chunk_len = n;
  settings.left_context = 0;
  settings.right_context = 0;
  settings.fifo_len = 188;
  settings.spkcache_len = 188;
  settings.spkcache_update_period = 188;
  settings.first_chunk_len = hp.sampling_frames_first + hp.att_context_right * hp.subsampling_factor;
  settings.chunk_overlap = hp.pre_encode_cache_size;
  settings.chunk_drop = hp.drop_extra_pre_encoded;
  Timer diarize;
  debug_push_scope("mt.diar.");
  st = sortformer::sortformer_streaming_pass(s.diar_stream, dhp, diar.conformer, diar.head,
                                             model.backend_name.c_str(), s.sched, s.n_threads, settings,
                                             s.diar_mel.data(), dm, dframes, &s);
  debug_pop_scope();
  // Released before the status check, so that it is freed on failure as well.
  s.diar_stream.free_chunk_ctx();
  if (st != TRANSCRIBE_OK) return st;
  const int64_t diarize_us = diarize.elapsed();
  const int32_t u = dhp.enc_subsampling_factor >= 1 ? dhp.enc_subsampling_factor : 8;
  Diarization d;
  d.p = s.diar_stream.out_probs.data();
  d.S = dhp.max_speakers;
  // Rounds the mel length up to encoder frames, but never beyond what the diarizer produced. With
  // u = 8, 1001 mel frames give at most 126.
  d.W = std::min((dframes + u - 1) / u, s.diar_stream.out_frames);
  if (dumping) {
    const int64_t shape[2] = {d.W, d.S};
    dump_host_f32("mt.diar.probs", d.p, static_cast<int64_t>(d.W) * d.S, shape, 2, "diarize");
  }

  std::vector<int32_t> active;
  for (int32_t spk = 0; spk < d.S; ++spk)
    if (d.max_over(spk, 0, d.W) > kActive) active.push_back(spk);
  // A recording in which nobody is heard is a valid, empty result. Only the diarizer's time is
  // reported.
  if (active.empty()) {
    s.valid = true;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.frontend_us = 0;
    s.encode_us = diarize_us;
    s.decode_us = 0;
    return TRANSCRIBE_OK;
  }

  std::vector<SpeakerResult> results;
  int64_t frontend_us = 0, encode_us = 0, decode_us = 0;
  if (std::getenv("TRANSCRIBE_MULTITALKER_OFFLINE") != nullptr) {
    st = offline_speakers(s, model, samples, n_samples, params, d, active, masked, n, results, frontend_us,
                          encode_us, decode_us);
  } else {
    st = stream_speakers(s, model, samples, n_samples, params, d, active, masked, results, frontend_us,
                         encode_us, decode_us);
  }
  if (st != TRANSCRIBE_OK) return st;

  merge_speaker_results(s, results);
  // Comes after the merge, which begins by clearing the session's results.
  sortformer::sortformer_probs_to_segments(&s, d.p, d.W, d.S, dhp.frame_ms(), kActive);
  const int32_t g = params != nullptr ? params->timestamps : TRANSCRIBE_TIMESTAMPS_DEFAULT;
  // Applied last because it discards tokens or words. A default request is resolved to the model's
  // own timestamp kind here, where apply_granularity alone would choose tokens.
  s.timestamp_kind =
      apply_granularity(s, g == TRANSCRIBE_TIMESTAMPS_DEFAULT ? model.capabilities.timestamp_kind : g);
  s.frontend_us = frontend_us;
  s.encode_us = encode_us + diarize_us;
  s.decode_us = decode_us;
  s.valid = true;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet

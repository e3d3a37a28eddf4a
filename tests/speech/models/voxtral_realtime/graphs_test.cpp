// The voxtral_realtime graphs against plain double-precision references of the same tiny
// network (differences relative to the reference's largest value): the causal encoder over
// a whole clip, several clips at once and a stream's chunks; the time conditioning; the
// prefill, step and verify logits and their batched forms; and the builders' refusals.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/causal_lm.h"
#include "speech/include/transcribe.h"
#include "speech/models/voxtral_realtime/graphs.h"
#include "speech/models/voxtral_realtime/model.h"
#include "speech/models/voxtral_realtime/session.h"
#include "tests/speech/kit/audio_prompts.h"
#include "tests/speech/kit/batched_cache.h"
#include "tests/speech/kit/case_name.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/mel_features.h"
#include "tests/speech/models/voxtral_realtime/realtime_fixture.h"
#include "tests/speech/models/voxtral_realtime/reference.h"

namespace {

using realtime_test::Rows;
using realtime_test::TinyRealtime;
using transcribe::voxtral_realtime::Model;
using transcribe::voxtral_realtime::Session;
namespace vr = transcribe::voxtral_realtime;
namespace causal_lm = transcribe::causal_lm;

using Loaded = speech_test::ScheduledSession<vr::Model, vr::Session, vr::ensure_scheduler>;

// The decoder is random so that the logits depend on the layers' weights, and F32 matrices by
// default keep weight rounding out of the comparison.
TinyRealtime random_model(int matrix_type = GGML_TYPE_F32) {
  TinyRealtime m;
  m.random_decoder = true;
  m.matrix_type = matrix_type;
  return m;
}

using speech_test::read;

// The element type must be the tensor's own, since the bytes are copied unconverted: half-float
// masks are passed as uint16_t bit patterns. The tensor needs its storage first, so calls come
// after `allocate_graph`. The assertion compares bytes, which catches a wrong count as well as an
// element type of another size; it leaves only this helper, not the calling test.
template <typename T>
void write(ggml_tensor* t, const std::vector<T>& v) {
  ASSERT_EQ(static_cast<size_t>(ggml_nbytes(t)), v.size() * sizeof(T));
  ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
}

// Band-major features of `seconds` of the test audio.
std::vector<float> features(const Model& m, double seconds, int& frames) {
  // `frames` is an output: at 200 frames a second, 0.25 s of audio sets it to 50 and 0.35 s to 70.
  return speech_test::band_major_features(*m.frontend, realtime_test::test_audio(seconds), frames);
}

using speech_test::frame_major;

// Gives the n consecutive positions from `first`: iota(12, 20) is 12 .. 31, the positions of a
// chunk that follows 12 cached frames.
std::vector<int32_t> iota(int first, int n) {
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = first + i;
  return v;
}

// The first `frames` of `total` band-major frames through the whole-clip encoder.
std::vector<float> run_encoder(Loaded& l, const std::vector<float>& mel, int total, int frames, bool flash,
                               std::vector<float>* embedder = nullptr) {
  Session& s = l.session();
  const Model& m = l.model();
  // EXPECT is used here because ASSERT returns without a value and so compiles only in void
  // functions. A failed build therefore needs the explicit early return below, and the caller then
  // sees an empty vector.
  EXPECT_TRUE(vr::new_compute_ctx(s, 64u << 20));
  const vr::EncoderGraph g = vr::build_encoder_graph(s.graph_ctx, m.weights, m.hparams, frames, flash);
  EXPECT_NE(g.graph, nullptr);
  if (g.graph == nullptr) return {};
  // This has to precede allocation, which is when the graph's memory is planned.
  if (embedder != nullptr) ggml_set_output(g.embedder_out);  // else its memory is reused
  EXPECT_TRUE(vr::allocate_graph(s, g.graph));
  // `total` is the stride of the band-major source and `frames` the part to take, so a clip can be
  // cut short without copying it first.
  write(g.mel, frame_major(mel, m.hparams.num_mel_bins, total, 0, frames));
  write(g.positions, iota(0, g.T_enc));
  write(g.mask, vr::encoder_window_mask(g.T_enc, m.hparams.enc_sliding_window));
  EXPECT_TRUE(vr::compute_graph(s, g.graph));
  if (embedder != nullptr) *embedder = read(g.embedder_out);
  return read(g.output);
}

// One encoder variant. The tolerance is relative to the largest reference value and belongs to the
// combination of matrix type and attention path, so a new variant needs its own.
struct EncoderCase {
  const char* name;
  int matrix_type;
  bool flash;
  double tolerance;
};

class VoxtralRealtimeEncoderTest : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(VoxtralRealtimeEncoderTest, MatchesTheReference) {
  const EncoderCase& c = GetParam();
  Loaded l(random_model(c.matrix_type));
  int frames = 0;
  const std::vector<float> mel = features(l.model(), 0.25, frames);  // 50 frames: 25 encoder frames, window 8
  ASSERT_EQ(frames, 50);
  const std::vector<float> got = run_encoder(l, mel, frames, frames, c.flash);
  // The 25 encoder frames are joined in pairs, which gives 12 embeddings of 32 values; the odd
  // last frame yields none.
  EXPECT_EQ(got.size(), 12u * 32u);
  EXPECT_LT(
      realtime_test::relative_error(got, realtime_test::reference_audio_embeddings(l.model(), mel, frames)),
      c.tolerance);
}

// The plain F32 path is held closest to the reference. Flash attention gets a wider bound, and F16
// matrices a wider one still because the weights themselves are rounded.
INSTANTIATE_TEST_SUITE_P(Cases, VoxtralRealtimeEncoderTest,
                         ::testing::Values(EncoderCase{"f32_flash", GGML_TYPE_F32, true, 2e-3},
                                           EncoderCase{"f32_plain", GGML_TYPE_F32, false, 1e-4},
                                           EncoderCase{"f16_flash", GGML_TYPE_F16, true, 2e-2}),
                         speech_test::CaseName());

TEST(VoxtralRealtimeEncoder, BatchedClipsMatchTheirOwnGraphs) {
  Loaded l(random_model());
  Session& s = l.session();
  const Model& m = l.model();
  int frames = 0;
  const std::vector<float> mel = features(m, 0.25, frames);
  std::vector<float> other = mel;
  // The second clip differs in sign and scale, so swapped or mixed clips in the batch would change
  // the output visibly.
  for (float& v : other) v = -v * 0.5f;
  // Both single-clip results are copied out before the batched graph is built, because each build
  // starts a new compute context in the same session.
  const std::vector<float> first = run_encoder(l, mel, frames, frames, true);
  const std::vector<float> second = run_encoder(l, other, frames, frames, true);
  ASSERT_TRUE(vr::new_compute_ctx(s, 64u << 20));
  const vr::EncoderBatchGraph g =
      vr::build_encoder_graph_batched(s.graph_ctx, m.weights, m.hparams, frames, 2, true);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_TRUE(vr::allocate_graph(s, g.graph));
  std::vector<float> input = frame_major(mel, 16, frames, 0, frames);
  const std::vector<float> input2 = frame_major(other, 16, frames, 0, frames);
  // The clips lie one after the other in the input. Positions and mask are written once for both,
  // which works because the clips have the same number of frames.
  input.insert(input.end(), input2.begin(), input2.end());
  write(g.mel, input);
  write(g.positions, iota(0, g.T_enc));
  write(g.mask, vr::encoder_window_mask(g.T_enc, m.hparams.enc_sliding_window));
  ASSERT_TRUE(vr::compute_graph(s, g.graph));
  const std::vector<float> both = read(g.output);
  std::vector<float> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  ASSERT_EQ(both.size(), expected.size());
  // The bound is absolute here, unlike the relative errors against the reference: both sides come
  // from the same kind of graph.
  for (size_t i = 0; i < both.size(); ++i) EXPECT_NEAR(both[i], expected[i], 1e-4) << i;
}

TEST(VoxtralRealtimeEncoder, ChunksWithCachesGiveTheWholeClip) {
  Loaded l(random_model());
  Session& s = l.session();
  const Model& m = l.model();
  const auto& hp = m.hparams;
  int frames = 0;
  const std::vector<float> mel = features(m, 0.35, frames);  // 70 frames
  // 64 is the largest multiple of the 8-frame chunk within 70. It gives 32 encoder frames, which
  // the chunks of 12 and 20 below use up exactly, so the whole-clip run is cut to the same 64
  // frames.
  const int usable = 64;
  std::vector<float> whole_embedder;
  const std::vector<float> whole = run_encoder(l, mel, frames, usable, true, &whole_embedder);

  // Embedder chunks of 8 mel frames, caches starting at zero.
  std::vector<float> cache0(2u * 16u, 0.0f), cache1(8u, 0.0f), embedded;
  // The chunks must run in order, since each one starts from the convolution context left by the
  // one before. `cache0` holds two mel frames of 16 bands and `cache1` one embedder frame of width
  // 8.
  for (int c = 0; c < usable; c += 8) {
    ASSERT_TRUE(vr::new_compute_ctx(s, 64u << 20));
    const vr::EmbedderChunkGraph g = vr::build_embedder_chunk_graph(s.graph_ctx, m.weights, hp, 8);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(vr::allocate_graph(s, g.graph));
    const std::vector<float> in = frame_major(mel, 16, frames, c, 8);
    write(g.mel, in);
    write(g.conv0_cache, cache0);
    write(g.conv1_cache, cache1);
    ASSERT_TRUE(vr::compute_graph(s, g.graph));
    const std::vector<float> out = read(g.output);
    embedded.insert(embedded.end(), out.begin(), out.end());
    // The last 32 floats are mel frames 6 and 7 of this chunk, the left context of the next one.
    // This works because `in` is frame-major; in band-major order the tail would be the upper
    // bands instead.
    std::copy(in.end() - 32, in.end(), cache0.begin());
    // The second cache is an intermediate result inside the graph, so it has to be read back
    // before the next chunk replaces the context.
    cache1 = read(g.conv1_next);
  }
  ASSERT_EQ(embedded.size(), whole_embedder.size());
  for (size_t i = 0; i < embedded.size(); ++i) EXPECT_NEAR(embedded[i], whole_embedder[i], 1e-5) << i;

  // Encoder chunks of 12 and 20 frames through the key/value cache.
  ASSERT_TRUE(causal_lm::kv_init(s.enc_kv, m.selection.primary, 64, hp.enc_n_heads, hp.enc_head_dim,
                                 hp.enc_n_layers, 0));
  std::vector<float> projected;
  int done = 0;
  // Both lengths are even, so that no pair of frames is split between chunks. They differ, and
  // both exceed the window of 8, so the second chunk needs cached keys for its first queries only.
  for (int chunk : {12, 20}) {
    // The oldest key needed is the one the chunk's first query can still see. For the second chunk
    // that is 12 - 8 + 1 = 5, so read_len = 12 + 20 - 5 = 27; the first chunk is clamped to 0 and
    // reads 12.
    const int read_start = std::max(0, done - hp.enc_sliding_window + 1);
    const int read_len = done + chunk - read_start;
    ASSERT_TRUE(vr::new_compute_ctx(s, 256u << 20));
    const vr::EncoderChunkGraph g = vr::build_encoder_chunk_graph(s.graph_ctx, m.weights, hp, s.enc_kv, chunk,
                                                                  done, read_start, read_len, true);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(vr::allocate_graph(s, g.graph));
    // Embedder frames are 8 floats wide, hence the factor on both ends of the slice.
    write(g.embed_in, std::vector<float>(embedded.begin() + done * 8, embedded.begin() + (done + chunk) * 8));
    write(g.positions, iota(done, chunk));
    std::vector<uint16_t> mask(static_cast<size_t>(chunk * read_len));
    for (int q = 0; q < chunk; ++q)
      for (int k = 0; k < read_len; ++k) {
        // Columns count from `read_start`, not from the start of the clip, so both indices are
        // made absolute before they are compared. In the second chunk query 12 is open to keys 5
        // .. 12, which are columns 0 .. 7.
        const int key = read_start + k, query = done + q;
        mask[static_cast<size_t>(q * read_len + k)] =
            ggml_fp32_to_fp16(key <= query && query - key < hp.enc_sliding_window ? 0.0f : -INFINITY);
      }
    write(g.mask, mask);
    ASSERT_TRUE(vr::compute_graph(s, g.graph));
    const std::vector<float> out = read(g.output);
    projected.insert(projected.end(), out.begin(), out.end());
    done += chunk;
  }
  // The chunks give 6 and 10 embeddings, together the 16 of the whole clip; the size is checked
  // first so that the loop below cannot run past `whole`.
  ASSERT_EQ(projected.size(), whole.size());
  for (size_t i = 0; i < projected.size(); ++i) EXPECT_NEAR(projected[i], whole[i], 2e-4) << i;
}

// A graph builder called with bad arguments, and the error line its refusal logs.
struct RefusedBuild {
  // Identifies the case in the failure trace.
  const char* name;
  // The lambdas return the graph pointer, which converts to bool, so a null graph counts as a
  // refusal.
  std::function<bool()> build;  // true when it built a graph
  const char* message;
};

// Calls every case's builder in a fresh compute context of `s` and expects no graph and the
// case's message logged as an error.
void expect_builds_refused(Session& s, const std::vector<RefusedBuild>& cases) {
  for (const RefusedBuild& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambdas read `s.graph_ctx` only when called, so each case builds in the context made
    // here rather than in one that existed when the list was written.
    ASSERT_TRUE(vr::new_compute_ctx(s, 64u << 20));
    // The capture lives for one iteration, so a message logged by an earlier case cannot satisfy a
    // later one.
    speech_test::LogCapture log;
    EXPECT_FALSE(c.build());
    EXPECT_TRUE(log.contains(c.message, TRANSCRIBE_LOG_ERROR)) << c.message;
  }
}

TEST(VoxtralRealtimeEncoder, BuildersRefuseBadArguments) {
  TinyRealtime tiny = random_model();
  // Joining 4 frames separates two refusals: 5 mel frames pass the length check but give T_enc =
  // 2, too few for one audio token. It also makes a chunk of 6 encoder frames an invalid length,
  // which joining by 2 would accept.
  tiny.downsample = 4;
  Loaded l(tiny);
  Session& s = l.session();
  const Model& m = l.model();
  // Only 16 slots, so that a write of 8 frames at slot 12, ending at 20, falls outside the cache.
  ASSERT_TRUE(causal_lm::kv_init(s.enc_kv, m.selection.primary, 16, 2, 4, 2, 0));
  const std::vector<RefusedBuild> cases = {
      {"four_frames",
       [&] { return vr::build_encoder_graph(s.graph_ctx, m.weights, m.hparams, 4, true).graph; },
       "voxtral_realtime encoder: invalid n_mel_frames=4"},
      {"no_audio_token",
       [&] { return vr::build_encoder_graph(s.graph_ctx, m.weights, m.hparams, 5, true).graph; },
       "voxtral_realtime encoder: T_enc=2 too small"},
      {"batch_of_none",
       [&] { return vr::build_encoder_graph_batched(s.graph_ctx, m.weights, m.hparams, 40, 0, true).graph; },
       "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=40, n_batch=0)"},
      {"odd_embedder_chunk",
       [&] { return vr::build_embedder_chunk_graph(s.graph_ctx, m.weights, m.hparams, 3).graph; },
       "voxtral_realtime embedder chunk: invalid n_new_mel=3"},
      {"chunk_past_the_cache",
       [&] {
         // The read range 0 .. 19 covers the frames being written, which leaves the cache size as
         // the limit that is broken.
         return vr::build_encoder_chunk_graph(s.graph_ctx, m.weights, m.hparams, s.enc_kv, 8, 12, 0, 20, true)
             .graph;
       },
       "voxtral_realtime enc-chunk: invalid arg (n_new=8 write_slot=12 read_start=0 read_len=20 n_ctx=16)"},
      {"chunk_not_whole_tokens",
       [&] {
         // This chunk fits the cache and the read range; 6 is refused because it is not a multiple
         // of 4. The expected message is just the beginning of the logged line.
         return vr::build_encoder_chunk_graph(s.graph_ctx, m.weights, m.hparams, s.enc_kv, 6, 0, 0, 6, true)
             .graph;
       },
       "voxtral_realtime enc-chunk: invalid arg (n_new=6"},
  };
  expect_builds_refused(s, cases);
  // With the mask rule a query at 1000 under a window of 750 sees keys 251 .. 1000.
  const std::vector<uint16_t> mask = vr::encoder_window_mask(1001, 750);
  // Mask entries are half-float bit patterns, so they are compared with the pattern of 0.0 rather
  // than as numbers.
  const uint16_t open = ggml_fp32_to_fp16(0.0f);
  // Row 1000 starts at 1000 * 1001. Key 250 is 750 steps back and just outside the window; key 251
  // is 749 back and just inside.
  EXPECT_NE(mask[1000u * 1001u + 250u], open);
  EXPECT_EQ(mask[1000u * 1001u + 251u], open);
  EXPECT_EQ(mask[1000u * 1001u + 1000u], open);
}

TEST(VoxtralRealtimeTime, ConditionsOncePerDelay) {
  Loaded l(random_model());
  Session& s = l.session();
  for (int delay : {0, 2, 30}) {
    SCOPED_TRACE(delay);
    ASSERT_EQ(vr::time_condition(s, l.model(), delay), TRANSCRIBE_OK);
    ASSERT_NE(s.ada_scale, nullptr);
    EXPECT_EQ(s.ada_delay, delay);
    EXPECT_LT(realtime_test::relative_error(read(s.ada_scale),
                                            realtime_test::reference_ada_scale(l.model(), delay)),
              1e-5);
  }
  // The loop ended with delay 30, so asking for 30 again must keep the very same tensor, while a
  // different delay must replace the remembered one. The order of these calls is what tests the
  // reuse.
  const ggml_tensor* baked = s.ada_scale;
  ASSERT_EQ(vr::time_condition(s, l.model(), 30), TRANSCRIBE_OK);
  EXPECT_EQ(s.ada_scale, baked);
  ASSERT_EQ(vr::time_condition(s, l.model(), 3), TRANSCRIBE_OK);
  EXPECT_EQ(s.ada_delay, 3);
}

// Decoder inputs: random ids and audio rows, reproducible.
struct DecoderInput {
  std::vector<int32_t> ids;
  Rows audio;
  std::vector<float> audio_f;
};

// Ids step by 37 modulo the vocabulary (5, 42, 79, ...), so neighbouring positions differ. The
// same audio values are kept twice: as floats for the graph and as `Rows` for the reference.
DecoderInput decoder_input(int T, int H) {
  DecoderInput in;
  const std::vector<float> a = speech_test::seeded_floats(static_cast<size_t>(T * H), 99);
  for (int t = 0; t < T; ++t) in.ids.push_back((t * 37 + 5) % realtime_test::kVocab);
  in.audio_f = a;
  in.audio.assign(a.begin(), a.end());
  return in;
}

// Cuts rows first .. first + n - 1 out of a flat matrix, which must hold at least (first + n) *
// width values. The cast comes before the multiplication, so the offset is computed in the wider
// type.
Rows rows_of(const Rows& r, int width, int first, int n) {
  return Rows(r.begin() + static_cast<ptrdiff_t>(first) * width,
              r.begin() + static_cast<ptrdiff_t>(first + n) * width);
}

// Square T x T mask for a prefill that starts with an empty cache.
std::vector<uint16_t> causal(int T) {
  std::vector<uint16_t> m(static_cast<size_t>(T * T));
  causal_lm::prefill_mask(m.data(), T, T, 0);
  return m;
}

// `flash` selects the attention path, and `tolerance` bounds the relative error of all three
// stages: prefill, step and verify.
struct DecoderCase {
  const char* name;
  bool flash;
  double tolerance;
};

class VoxtralRealtimeDecoderTest : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(VoxtralRealtimeDecoderTest, PrefillStepAndVerifyMatchTheReference) {
  const DecoderCase& c = GetParam();
  Loaded l(random_model());
  Session& s = l.session();
  const Model& m = l.model();
  // The 13 inputs are split into 9 for the prefill, 1 for the step and 3 for the verify.
  const int H = m.hparams.hidden_size, V = realtime_test::kVocab, T = 9;
  // This must come before the builds, which take `s.ada_scale` as an input. The delay of 2 has to
  // match the one passed to the reference below.
  ASSERT_EQ(vr::time_condition(s, m, 2), TRANSCRIBE_OK);
  const DecoderInput in = decoder_input(T + 4, H);
  // The reference covers all 13 positions in one pass. The later stages can match its rows only if
  // the keys and values cached by the earlier stages are right.
  const Rows want = realtime_test::reference_decoder_logits(m, in.ids, in.audio, 2);

  // Prefill of T positions, all logits.
  ASSERT_TRUE(vr::new_compute_ctx(s, 64u << 20));
  vr::PrefillGraph p =
      vr::build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, s.ada_scale, T, c.flash, true);
  ASSERT_NE(p.graph, nullptr);
  ASSERT_TRUE(vr::allocate_graph(s, p.graph));
  write(p.ids, std::vector<int32_t>(in.ids.begin(), in.ids.begin() + T));
  write(p.audio, std::vector<float>(in.audio_f.begin(), in.audio_f.begin() + T * H));
  write(p.positions, iota(0, T));
  write(p.mask, causal(T));
  ASSERT_TRUE(vr::compute_graph(s, p.graph));
  // Rows 0 .. 8 can all be compared because the builder's last argument asked for logits at every
  // position, not just the last.
  EXPECT_LT(realtime_test::relative_error(read(p.logits), rows_of(want, V, 0, T)), c.tolerance);

  // One step at position T over the cache the prefill filled.
  const int n_kv = 16;
  ASSERT_TRUE(vr::new_compute_ctx(s, 64u << 20));
  const vr::StepGraph st =
      vr::build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, s.ada_scale, n_kv, c.flash);
  ASSERT_NE(st.graph, nullptr);
  ASSERT_TRUE(vr::allocate_graph(s, st.graph));
  write(st.id, std::vector<int32_t>{in.ids[T]});
  write(st.audio, std::vector<float>(in.audio_f.begin() + T * H, in.audio_f.begin() + (T + 1) * H));
  write(st.position, std::vector<int32_t>{T});
  // The cache slot equals the position, 9, directly after the slots the prefill filled. Slot
  // indices are 64-bit while positions are 32-bit.
  write(st.kv_idx, std::vector<int64_t>{T});
  write(st.mask, speech_test::step_mask(n_kv, T));
  ASSERT_TRUE(vr::compute_graph(s, st.graph));
  const std::vector<float> step_logits = read(st.logits);
  EXPECT_LT(realtime_test::relative_error(step_logits, rows_of(want, V, T, 1)), c.tolerance);
  // The graph also picks the best token itself; that choice must agree with the logits just read.
  speech_test::expect_argmax_of(st.argmax, step_logits);

  // A verify of the next three positions.
  ASSERT_TRUE(vr::new_compute_ctx(s, 64u << 20));
  const vr::VerifyGraph v =
      vr::build_verify_graph(s.graph_ctx, m.weights, m.hparams, s.kv, s.ada_scale, 3, n_kv, c.flash);
  ASSERT_NE(v.graph, nullptr);
  ASSERT_TRUE(vr::allocate_graph(s, v.graph));
  // The verify feeds inputs 10 .. 12 and relies on slot 9 having been filled by the step above.
  write(v.ids, std::vector<int32_t>(in.ids.begin() + T + 1, in.ids.begin() + T + 4));
  write(v.audio, std::vector<float>(in.audio_f.begin() + (T + 1) * H, in.audio_f.begin() + (T + 4) * H));
  write(v.positions, iota(T + 1, 3));
  write(v.kv_idx, std::vector<int64_t>{T + 1, T + 2, T + 3});
  std::vector<uint16_t> vmask(static_cast<size_t>(3 * n_kv), ggml_fp32_to_fp16(-INFINITY));
  // Row k belongs to position 10 + k and opens every slot up to and including its own: 11, 12 and
  // 13 of the 16. The rest stay at minus infinity, so a token cannot see the later ones in the
  // same verify.
  for (int k = 0; k < 3; ++k)
    std::fill(vmask.begin() + k * n_kv, vmask.begin() + k * n_kv + T + 2 + k, ggml_fp32_to_fp16(0.0f));
  write(v.mask, vmask);
  ASSERT_TRUE(vr::compute_graph(s, v.graph));
  EXPECT_LT(realtime_test::relative_error(read(v.logits), rows_of(want, V, T + 1, 3)), c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Cases, VoxtralRealtimeDecoderTest,
                         ::testing::Values(DecoderCase{"flash", true, 2e-2},
                                           DecoderCase{"plain", false, 3e-3}),
                         speech_test::CaseName());

TEST(VoxtralRealtimeDecoder, BatchedPrefillAndStepMatchTheReference) {
  Loaded l(random_model());
  Session& s = l.session();
  const Model& m = l.model();
  const int H = m.hparams.hidden_size, V = realtime_test::kVocab, T = 6, B = 2, n_kv = 8;
  ASSERT_EQ(vr::time_condition(s, m, 2), TRANSCRIBE_OK);
  ASSERT_TRUE(speech_test::init_batched_cache(s.kv_batched, m, 16, B, 1));
  std::vector<DecoderInput> inputs;
  std::vector<Rows> wants;
  for (int b = 0; b < B; ++b) {
    DecoderInput in = decoder_input(T + 1, H);
    // The second clip gets shifted ids (5 becomes 16) and negated, halved audio, so an exchange of
    // data between the clips would show in the logits.
    for (int32_t& id : in.ids) id = (id + 11 * b) % V;
    for (float& a : in.audio_f) a *= b == 0 ? 1.0f : -0.5f;
    // The reference reads `audio`, so it has to be rebuilt after `audio_f` was changed; otherwise
    // graph and reference would get different inputs.
    in.audio.assign(in.audio_f.begin(), in.audio_f.end());
    wants.push_back(realtime_test::reference_decoder_logits(m, in.ids, in.audio, 2));
    inputs.push_back(in);
  }
  ASSERT_TRUE(vr::new_compute_ctx(s, 64u << 20));
  const vr::PrefillBatchGraph p = vr::build_prefill_graph_batched(s.graph_ctx, m.weights, m.hparams,
                                                                  s.kv_batched, s.ada_scale, T, B, true);
  ASSERT_NE(p.graph, nullptr);
  ASSERT_TRUE(vr::allocate_graph(s, p.graph));
  std::vector<int32_t> ids;
  std::vector<float> audio;
  std::vector<int64_t> rows;
  for (const DecoderInput& in : inputs) {
    ids.insert(ids.end(), in.ids.begin(), in.ids.begin() + T);
    audio.insert(audio.end(), in.audio_f.begin(), in.audio_f.begin() + T * H);
    // Each clip lists its own slots 0 .. 5, whereas positions and mask are written once for the
    // whole batch.
    for (int t = 0; t < T; ++t) rows.push_back(t);
  }
  write(p.ids, ids);
  write(p.audio, audio);
  write(p.positions, iota(0, T));
  write(p.mask, causal(T));
  write(p.kv_idx, rows);
  // One index per clip picks the position whose logits are returned, here the last, 5. The output
  // is therefore one row of V values per clip, compared with reference row T - 1.
  write(p.last_idx, std::vector<int32_t>(B, T - 1));
  ASSERT_TRUE(vr::compute_graph(s, p.graph));
  const std::vector<float> logits = read(p.logits);
  for (int b = 0; b < B; ++b)
    EXPECT_LT(realtime_test::relative_error(
                  std::vector<float>(logits.begin() + b * V, logits.begin() + (b + 1) * V),
                  rows_of(wants[static_cast<size_t>(b)], V, T - 1, 1)),
              2e-2);

  ASSERT_TRUE(vr::new_compute_ctx(s, 64u << 20));
  const vr::StepBatchGraph st = vr::build_step_graph_batched(s.graph_ctx, m.weights, m.hparams, s.kv_batched,
                                                             s.ada_scale, n_kv, B, true);
  ASSERT_NE(st.graph, nullptr);
  ASSERT_TRUE(vr::allocate_graph(s, st.graph));
  // Row T of each clip, joined in the same clip order as the ids, positions and slots below.
  std::vector<float> step_audio;
  for (const DecoderInput& in : inputs)
    step_audio.insert(step_audio.end(), in.audio_f.begin() + T * H, in.audio_f.begin() + (T + 1) * H);
  write(st.ids, std::vector<int32_t>{inputs[0].ids[T], inputs[1].ids[T]});
  write(st.audio, step_audio);
  write(st.positions, std::vector<int32_t>{T, T});
  write(st.kv_idx, std::vector<int64_t>{T, T});
  std::vector<uint16_t> mask(static_cast<size_t>(B * n_kv), ggml_fp32_to_fp16(-INFINITY));
  // Each clip has its own mask row: slots 0 .. 6 are open, the 6 from the prefill and the one
  // being written, and slot 7 stays closed.
  for (int b = 0; b < B; ++b)
    std::fill(mask.begin() + b * n_kv, mask.begin() + b * n_kv + T + 1, ggml_fp32_to_fp16(0.0f));
  write(st.mask, mask);
  ASSERT_TRUE(vr::compute_graph(s, st.graph));
  const std::vector<float> step = read(st.logits);
  for (int b = 0; b < B; ++b)
    EXPECT_LT(
        realtime_test::relative_error(std::vector<float>(step.begin() + b * V, step.begin() + (b + 1) * V),
                                      rows_of(wants[static_cast<size_t>(b)], V, T, 1)),
        2e-2);
}

TEST(VoxtralRealtimeDecoder, BuildersRefuseBadArguments) {
  Loaded l(random_model());
  Session& s = l.session();
  const Model& m = l.model();
  // The cache is made for 16 positions and 2 clips, so a batch of 3 does not fit it and a batch of
  // 2 does.
  ASSERT_TRUE(speech_test::init_batched_cache(s.kv_batched, m, 16, 2, 1));
  const auto& w = m.weights;
  const auto& hp = m.hparams;
  // The null time scale is not what gets these refused: the block-name test below builds a prefill
  // with null as well.
  const std::vector<RefusedBuild> cases = {
      {"prefill_past_the_cache",
       [&] { return vr::build_prefill_graph(s.graph_ctx, w, hp, s.kv, nullptr, 4096, true, false).graph; },
       "voxtral_realtime prefill: invalid arg (T=4096)"},
      {"step_of_nothing",
       [&] { return vr::build_step_graph(s.graph_ctx, w, hp, s.kv, nullptr, 0, true).graph; },
       "voxtral_realtime step: invalid arg (max_n_kv=0)"},
      {"verify_of_nothing",
       [&] { return vr::build_verify_graph(s.graph_ctx, w, hp, s.kv, nullptr, 0, 8, true).graph; },
       "voxtral_realtime verify: invalid arg (T_verify=0 max_n_kv=8)"},
      {"batched_prefill_without_flash",
       [&] {
         // Length 4 and batch 2 both fit the cache, so the missing flash attention is the one
         // thing left to refuse.
         return vr::build_prefill_graph_batched(s.graph_ctx, w, hp, s.kv_batched, nullptr, 4, 2, false).graph;
       },
       "voxtral_realtime prefill(batched): invalid arg (T_prompt=4, n_batch=2)"},
      {"batched_prefill_for_another_batch",
       [&] {
         return vr::build_prefill_graph_batched(s.graph_ctx, w, hp, s.kv_batched, nullptr, 4, 3, true).graph;
       },
       "voxtral_realtime prefill(batched): invalid arg (T_prompt=4, n_batch=3)"},
      {"batched_step_without_flash",
       [&] {
         return vr::build_step_graph_batched(s.graph_ctx, w, hp, s.kv_batched, nullptr, 8, 2, false).graph;
       },
       "voxtral_realtime step(batched): invalid arg (max_n_kv=8, n_batch=2)"},
  };
  expect_builds_refused(s, cases);
}

TEST(VoxtralRealtimeDecoder, NamesTheFirstMiddleAndLastBlocks) {
  // The middle block is layers / 2. With 1 or 2 layers it is also the last one (0 and 1), so
  // `last_out` stays null; with 5 layers the middle is 2 and the last is 4.
  for (int layers : {1, 2, 5}) {
    SCOPED_TRACE(layers);
    TinyRealtime tiny = random_model();
    tiny.dec_layers = layers;
    Loaded l(tiny);
    Session& s = l.session();
    ASSERT_TRUE(vr::new_compute_ctx(s, 64u << 20));
    // The graph is only built, never allocated or computed, since names and pointers are all that
    // is checked.
    const vr::PrefillGraph g = vr::build_prefill_graph(s.graph_ctx, l.model().weights, l.model().hparams,
                                                       s.kv, nullptr, 4, true, false);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_STREQ(ggml_get_name(g.block0_out), "dec.block.0.out");
    EXPECT_STREQ(ggml_get_name(g.mid_out), ("dec.block." + std::to_string(layers / 2) + ".out").c_str());
    if (layers / 2 == layers - 1) {
      EXPECT_EQ(g.last_out, nullptr);
    } else {
      ASSERT_NE(g.last_out, nullptr);
      EXPECT_STREQ(ggml_get_name(g.last_out), ("dec.block." + std::to_string(layers - 1) + ".out").c_str());
    }
    EXPECT_STREQ(ggml_get_name(g.logits), "dec.logits_raw");
  }
}

}  // namespace

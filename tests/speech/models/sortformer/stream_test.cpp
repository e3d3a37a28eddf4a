// The diarizer's streaming pass: its settings and their environment switches, the FIFO and
// speaker-cache bookkeeping of each chunk, the cache shrink by per-speaker scores, and the
// pass over a recording against the reference network.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/diarizer/sortformer_stream.h"
#include "speech/core/session_compute.h"
#include "speech/core/teardown.h"
#include "speech/include/transcribe.h"
#include "speech/models/sortformer/model.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/scoped_env.h"
#include "tests/speech/models/sortformer/reference.h"
#include "tests/speech/models/sortformer/sortformer_fixture.h"
#include "tests/speech/models/sortformer/stream_cache.h"

namespace {

using sortformer_test::cache_of;

using sortformer_test::TinySortformer;
using speech_test::TempDir;
using transcribe::sortformer::SortformerHParams;
using transcribe::sortformer::SortformerStreamSettings;
using transcribe::sortformer::SortformerStreamState;

using speech_test::ScopedEnv;

// Fills in the four streaming keys and leaves the other fields of the struct at their defaults, so
// a test that starts here varies nothing else.
SortformerHParams keys(int chunk, int fifo, int cache, int period) {
  SortformerHParams hp;
  hp.stream_chunk_len = chunk;
  hp.stream_fifo_len = fifo;
  hp.stream_spkcache_len = cache;
  hp.stream_spkcache_update_period = period;
  return hp;
}

// The six fields the presets and the model's keys decide, compared at once.
struct Decided {
  // The order matters: decided() and the expected values in the tests fill these by position, and
  // as all six share one type, a swapped pair would still compile.
  int32_t chunk, left, right, fifo, cache, period;
  bool operator==(const Decided&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and calls it when an EXPECT_EQ fails, so the
// message names the fields instead of dumping raw bytes.
void PrintTo(const Decided& d, std::ostream* os) {
  *os << "chunk " << d.chunk << ", left " << d.left << ", right " << d.right << ", fifo " << d.fifo
      << ", cache " << d.cache << ", period " << d.period;
}
// Copies in the declaration order of Decided. A setting that is not listed here takes no part in
// the comparisons.
Decided decided(const SortformerStreamSettings& s) {
  return {s.chunk_len, s.left_context, s.right_context, s.fifo_len, s.spkcache_len, s.spkcache_update_period};
}

TEST(SortformerSettingsTest, ComeFromTheModelKeysWithFallbacksButTheFifoAsStored) {
  using transcribe::sortformer::sortformer_stream_settings;
  // A stored 0 counts as missing for the chunk, the cache and the period, which all become 188.
  // For the FIFO 0 is a value in its own right and stays 0.
  EXPECT_EQ(decided(sortformer_stream_settings(keys(0, 0, 0, 0), 0)), (Decided{188, 1, 1, 0, 188, 188}));
  // Non-zero keys come through unchanged, and the two contexts are 1 as before, since none of
  // these four keys sets them.
  EXPECT_EQ(decided(sortformer_stream_settings(keys(10, 5, 30, 7), 0)), (Decided{10, 1, 1, 5, 30, 7}));
}

TEST(SortformerSettingsTest, PresetTwoSetsFiveFieldsAndKeepsTheLeftContext) {
  using transcribe::sortformer::sortformer_stream_settings;
  // The preset wins over the model's keys: 10, 5, 30 and 7 give way to 124, 124, 188 and 124.
  EXPECT_EQ(decided(sortformer_stream_settings(keys(10, 5, 30, 7), 2)), (Decided{124, 1, 1, 124, 188, 124}));
}

// One row sets one environment variable and checks one resulting field, chosen by a pointer to
// member, so a single test body serves all the variables.
struct EnvCase {
  const char* name;
  const char* variable;  // after TRANSCRIBE_SORTFORMER_STREAM_
  const char* value;
  // The preset passed as an argument, against which the variable has to win or be ignored; 0
  // leaves the model's keys in force.
  uint32_t preset;
  int32_t SortformerStreamSettings::*field;
  int32_t want;
};

class SortformerSettingsEnvTest : public ::testing::TestWithParam<EnvCase> {};

using Settings = SortformerStreamSettings;

TEST_P(SortformerSettingsEnvTest, ActsAsWritten) {
  const EnvCase& c = GetParam();
  const std::string variable = std::string("TRANSCRIBE_SORTFORMER_STREAM_") + c.variable;
  // The variable has to be set before the settings are made below and stay set until they are, so
  // this object must be a named local and not a temporary.
  ScopedEnv env(variable.c_str(), c.value);  // keeps the name, which must outlive it
  const SortformerStreamSettings s =
      transcribe::sortformer::sortformer_stream_settings(keys(10, 5, 30, 7), c.preset);
  EXPECT_EQ(s.*(c.field), c.want);
}

// The model's keys are 10, 5, 30 and 7 in all rows, which tells the outcomes apart. With preset 1
// a chunk of 20 means the named preset won, while 340 means the unknown name was passed over.
// "Low_latency" leaves the key's 10, so names are matched with their case. Numbers are read up to
// the first character that does not fit: "12x" gives 12, and "abc" changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Variables, SortformerSettingsEnvTest,
    ::testing::Values(EnvCase{"small_beats_preset_one", "PRESET", "small", 1, &Settings::chunk_len, 20},
                      EnvCase{"small_cache", "PRESET", "small", 1, &Settings::spkcache_len, 24},
                      EnvCase{"unknown_name_ignored", "PRESET", "medium", 1, &Settings::chunk_len, 340},
                      EnvCase{"named_preset_exact", "PRESET", "Low_latency", 0, &Settings::chunk_len, 10},
                      EnvCase{"trailing_text_ignored", "CHUNK_LEN", "12x", 0, &Settings::chunk_len, 12},
                      EnvCase{"no_digits_no_change", "CHUNK_LEN", "abc", 0, &Settings::chunk_len, 10},
                      EnvCase{"blanks_and_sign", "LC", "  -2", 0, &Settings::left_context, -2},
                      EnvCase{"right_context", "RC", "7", 0, &Settings::right_context, 7},
                      EnvCase{"fifo_over_preset", "FIFO_LEN", "3", 3, &Settings::fifo_len, 3},
                      EnvCase{"cache", "SPKCACHE_LEN", "50", 0, &Settings::spkcache_len, 50},
                      EnvCase{"period", "UPDATE_PERIOD", "9", 0, &Settings::spkcache_update_period, 9}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(SortformerRaiseTopScoresTest, RaisesTheBestOfEachColumnLowerRowFirstOnTies) {
  const float inf = INFINITY;
  // 4 rows x 2 columns.
  std::vector<float> s = {1.0f, -inf, 3.0f, 0.0f, 3.0f, 0.0f, 2.0f, -inf};
  // By column the scores are 1, 3, 3, 2 and -inf, 0, 0, -inf. With k = 2 the middle two rows win
  // in both columns, and each winner gains 1.0 times ln 2.
  transcribe::sortformer::raise_top_scores(s, 4, 2, 2, 1.0f);
  // The natural logarithm of 2, the amount added for a scale of 1.
  const float l = 0.6931472f;
  EXPECT_FLOAT_EQ(s[0], 1.0f);
  EXPECT_FLOAT_EQ(s[2], 3.0f + l);
  EXPECT_FLOAT_EQ(s[4], 3.0f + l);
  EXPECT_FLOAT_EQ(s[6], 2.0f);
  EXPECT_FLOAT_EQ(s[3], l);  // the first of the two equal zeros
  EXPECT_FLOAT_EQ(s[5], l);
  // A score of -inf marks a frame that must not be picked, so it has to stay -inf whatever is
  // added.
  EXPECT_EQ(s[1], -inf);
  std::vector<float> unchanged = s;
  // With k = 0 no row is picked, so even a scale of 2 changes nothing.
  transcribe::sortformer::raise_top_scores(s, 4, 2, 0, 2.0f);
  EXPECT_EQ(s, unchanged);
  // A k of 9 over 4 rows must not read past the column. Row 0, which was passed over the first
  // time, now rises from 1 to 1 + 2 * 0.693 = 2.386.
  transcribe::sortformer::raise_top_scores(s, 4, 2, 9, 2.0f);  // k beyond N: every row
  EXPECT_FLOAT_EQ(s[0], 1.0f + 2 * l);
  EXPECT_EQ(s[7], -inf);
}

TEST(SortformerShrinkTest, KeepsEachSpeakersConfidentFramesGroupedBySpeakerWithSilenceSlots) {
  SortformerStreamSettings cfg;
  cfg.spkcache_len = 4;
  // Of the 4 cache places each of the 2 speakers gets 2, and one of those goes to silence, which
  // leaves room for one real frame per speaker.
  cfg.silence_frames_per_speaker = 1;
  SortformerStreamState st;
  // Six rows with embeddings 10 to 15. Row 4 has both speakers above 0.5 (0.6 and 0.7), yet it
  // loses to the clearer rows 2 and 5.
  cache_of(st, {0.9f, 0.1f, 0.2f, 0.8f, 0.95f, 0.1f, 0.1f, 0.1f, 0.6f, 0.7f, 0.1f, 0.99f}, 2);
  transcribe::sortformer::sortformer_shrink_speaker_cache(st, cfg, 2, 1);
  EXPECT_EQ(st.cache_len, 4);
  // Speaker 1's best frame (2), its silence slot, speaker 2's best frame (5), its silence slot.
  EXPECT_EQ(st.cache_emb, (std::vector<float>{12.0f, -1.0f, 15.0f, -1.0f}));
  // Kept rows carry both of their probabilities along. Silence slots get zeros, with the silence
  // profile of -1 as their embedding.
  EXPECT_EQ(st.cache_probs, (std::vector<float>{0.95f, 0.1f, 0.0f, 0.0f, 0.1f, 0.99f, 0.0f, 0.0f}));
  EXPECT_EQ(st.shrink_count, 1);
}

TEST(SortformerShrinkTest, WithNoConfidentFrameTheCacheHoldsOnlySilence) {
  SortformerStreamSettings cfg;
  cfg.spkcache_len = 3;
  // Exactly 0.5 is not confident either.
  SortformerStreamState st;
  // Ten values in two columns make five rows, with embeddings 10 to 14. No value is above 0.5, so
  // none of those embeddings may turn up in the result.
  cache_of(st, {0.5f, 0.1f, 0.2f, 0.5f, 0.3f, 0.3f, 0.4f, 0.0f, 0.5f, 0.5f}, 2);
  transcribe::sortformer::sortformer_shrink_speaker_cache(st, cfg, 2, 1);
  EXPECT_EQ(st.cache_emb, (std::vector<float>{-1.0f, -1.0f, -1.0f}));
  // Three cache rows of two speakers, all zero: the old probabilities go together with the old
  // frames.
  EXPECT_EQ(st.cache_probs, std::vector<float>(6, 0.0f));
}

// Follows five frames with embeddings 1 to 5 through two calls. With one speaker and width 1, each
// number in the vectors below is a whole row, so a frame can be recognised by its value.
TEST(SortformerChunkUpdateTest, FifoOverflowMovesFramesToTheCacheWhichIsShrunkOnceFull) {
  SortformerStreamSettings cfg;
  cfg.fifo_len = 2;
  cfg.spkcache_update_period = 2;
  cfg.spkcache_len = 3;
  cfg.silence_frames_per_speaker = 1;
  SortformerStreamState st;
  st.reset(1);
  const std::vector<float> emb1 = {1, 2, 3}, p1 = {0.9f, 0.1f, 0.8f};
  // Three new frames exceed the FIFO's 2, so the oldest 2, the update period, move to the cache
  // and frame 3 stays behind.
  transcribe::sortformer::sortformer_chunk_update(st, cfg, 1, 1, emb1.data(), 3, p1.data(), 3, 0, 0);
  EXPECT_EQ(st.cache_emb, (std::vector<float>{1, 2}));
  // The cache holds 2 of its 3 places and has not been shrunk, so it has no probabilities of its
  // own yet.
  EXPECT_FALSE(st.cache_probs_valid);
  EXPECT_EQ(st.fifo_emb, (std::vector<float>{3}));
  EXPECT_EQ(st.silence_profile, (std::vector<float>{2}));  // frame 2 was silent
  EXPECT_EQ(st.silence_count, 1);

  // Sequence: cache (2), FIFO (1), chunk (2).
  const std::vector<float> emb2 = {4, 5}, p2 = {0.7f, 0.05f, 0.6f, 0.3f, 0.95f};
  // Two new embeddings but five probabilities, because the network sees cache, FIFO and chunk as
  // one sequence: 2 + 1 + 2 rows. The FIFO would hold 3, 4 and 5, so 3 and 4 move on, and a cache
  // of 4 frames exceeds its 3 places and is shrunk.
  transcribe::sortformer::sortformer_chunk_update(st, cfg, 1, 1, emb2.data(), 2, p2.data(), 5, 0, 0);
  EXPECT_TRUE(st.cache_probs_valid);
  EXPECT_EQ(st.shrink_count, 1);
  // The last entry is the silence profile, which happens to equal frame 2's embedding; its
  // probability below is 0, not frame 2's 0.05. Frame 4 at 0.3 is too weak to be kept.
  EXPECT_EQ(st.cache_emb, (std::vector<float>{1, 3, 2}));
  // Frame 1 is stored with the 0.7 of the second call, not the 0.9 of the first: before the first
  // shrink the cache takes its probabilities from the newest network output.
  EXPECT_EQ(st.cache_probs, (std::vector<float>{0.7f, 0.6f, 0.0f}));
  EXPECT_EQ(st.fifo_emb, (std::vector<float>{5}));
  EXPECT_EQ(st.fifo_probs, (std::vector<float>{0.95f}));
  // Output is appended once per frame. The second call adds just its chunk's rows, 0.3 and 0.95,
  // and the new values for frames 1 to 3 do not alter what was already put out.
  EXPECT_EQ(st.out_probs, (std::vector<float>{0.9f, 0.1f, 0.8f, 0.3f, 0.95f}));
  EXPECT_EQ(st.out_frames, 5);
}

TEST(SortformerChunkUpdateTest, ContextFramesAreLeftOutAndTheFifoStaysWhileShort) {
  SortformerStreamSettings cfg;
  cfg.fifo_len = 10;
  SortformerStreamState st;
  st.reset(1);
  const std::vector<float> emb = {1, 2, 3, 4}, p = {0.1f, 0.2f, 0.3f, 0.4f};
  // One frame of context on either side: rows 1 and 4 helped the network but belong to the
  // neighbouring chunks, so they reach neither the FIFO nor the output. Storing them would count
  // those frames twice.
  transcribe::sortformer::sortformer_chunk_update(st, cfg, 1, 1, emb.data(), 4, p.data(), 4, 1, 1);
  EXPECT_EQ(st.fifo_emb, (std::vector<float>{2, 3}));
  EXPECT_EQ(st.out_probs, (std::vector<float>{0.2f, 0.3f}));
  EXPECT_EQ(st.cache_len, 0);
  EXPECT_FALSE(st.cache_probs_valid);
}

// The pass over real features, on a loaded tiny model.
class SortformerPassTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the set-up and skips the test body, but TearDown still runs, which
  // is why the pointers start as null.
  void SetUp() override {
    // Set before the model is loaded, so that it holds for all that the fixture builds. TearDown
    // removes it, or later tests in the same process would inherit it.
    setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    const std::string path = dir_.file("diar.gguf");
    ASSERT_TRUE(sortformer_test::write_gguf(TinySortformer{}, path));
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model_), TRANSCRIBE_OK);
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = 1;
    ASSERT_EQ(transcribe_session_init(model_, &params, &session_), TRANSCRIBE_OK);
    // The scheduler works on the model's own backends. Its 8192 is also the node capacity of the
    // graph in pre_encoded(), which shares this scheduler.
    sched_ = transcribe::new_session_scheduler(session_, diarizer_model().selection.backends, 8192);
    ASSERT_NE(sched_, nullptr);
    // 1.4 s at 16 kHz is 22400 samples, or 17.5 hops of 1280, hence about 18 encoder frames. The
    // default tiny model has random weights, so the tones carry no speaker meaning here.
    const std::vector<float> audio = sortformer_test::tones({{300.0, 0.5}, {0.0, 0.3}, {2000.0, 0.6}});
    int bands = 0;
    ASSERT_EQ(diar().frontend->compute(audio.data(), audio.size(), mel_, bands, frames_, 1), TRANSCRIBE_OK);
  }
  void TearDown() override {
    // Freed in reverse order of creation: the scheduler refers to backends of the model, and the
    // session was made from that model.
    transcribe::safe_sched_free(sched_);
    transcribe_session_free(session_);
    transcribe_model_free(model_);
    unsetenv("TRANSCRIBE_NO_FLASH");
  }
  const transcribe::sortformer::SortformerModel& diarizer_model() const {
    // The cast checks nothing and holds because SetUp loads a file written as a sortformer model.
    return *reinterpret_cast<const transcribe::sortformer::SortformerModel*>(model_);
  }
  const transcribe::sortformer::SortformerDiarizer& diar() const { return diarizer_model().diarizer; }
  // The state belongs to the caller, so a test can look into cache, FIFO and output afterwards.
  // The features come from SetUp and are the same for each pass.
  transcribe_status pass(SortformerStreamState& st, const SortformerStreamSettings& cfg) {
    return transcribe::sortformer::sortformer_streaming_pass(st, diar().hparams, diar().conformer,
                                                             diar().head, "CPU", sched_, 1, cfg, mel_.data(),
                                                             diar().hparams.num_mels, frames_, session_);
  }
  // The pre-encoder over all frames, by the library's own graph.
  std::vector<double> pre_encoded() {
    // The last argument is no_alloc: the context holds tensor descriptions only, and the scheduler
    // supplies the memory for the data.
    ggml_context* ctx = ggml_init(ggml_init_params{8u * 1024 * 1024, nullptr, true});
    // Frames are the inner dimension, so the values of one band lie next to each other, as in
    // mel_.
    ggml_tensor* mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, frames_, diar().hparams.num_mels);
    ggml_set_input(mel);
    ggml_tensor* out = transcribe::sortformer::sortformer_pre_encode(
        ctx, diar().conformer, mel, transcribe::sortformer::network_switches("CPU"));
    // Marks the result so that the allocator does not reuse its memory before it is read back.
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
    ggml_build_forward_expand(graph, out);
    // A pass may have used this scheduler already; its old allocation has to go before another
    // graph is placed.
    ggml_backend_sched_reset(sched_);
    // EXPECT rather than ASSERT, since GoogleTest's fatal checks need a function that returns
    // void.
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched_, graph));
    // The input has no memory until the graph is allocated, so the upload cannot come earlier.
    ggml_backend_tensor_set(mel, mel_.data(), 0, ggml_nbytes(mel));
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched_, graph), GGML_STATUS_SUCCESS);
    std::vector<float> host(ggml_nelements(out));
    // Must be read before ggml_free, which takes the tensor description with it.
    ggml_backend_tensor_get(out, host.data(), 0, ggml_nbytes(out));
    ggml_free(ctx);
    return std::vector<double>(host.begin(), host.end());
  }

  TempDir dir_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
  ggml_backend_sched* sched_ = nullptr;
  std::vector<float> mel_;
  int frames_ = 0;
};

TEST_F(SortformerPassTest, OneChunkOverTheWholeRecordingIsTheNetworkOverAllFrames) {
  SortformerStreamSettings cfg;
  // 1000 is far beyond the roughly 18 encoder frames, so one chunk takes them all. With no
  // contexts and a FIFO just as large, nothing reaches the cache and the network runs once over
  // the full sequence.
  cfg.chunk_len = 1000;
  cfg.left_context = cfg.right_context = 0;
  cfg.fifo_len = 1000;
  SortformerStreamState st;
  ASSERT_EQ(pass(st, cfg), TRANSCRIBE_OK);
  // The reference starts from the library's own pre-encoder output, so this comparison covers the
  // layers after it.
  const std::vector<double> want = sortformer_test::reference_network(diar(), pre_encoded());
  const int S = diar().hparams.max_speakers;
  ASSERT_EQ(st.out_frames * S, static_cast<int>(want.size()));
  ASSERT_EQ(st.out_probs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(st.out_probs[i], want[i], 1e-4) << i;
}

TEST_F(SortformerPassTest, SmallChunksWithContextsGiveOneRowPerEncoderFrameAndUseTheCache) {
  SortformerStreamSettings cfg;  // chunk_len 6 = 48 mel frames of a 1.4 s recording
  cfg.chunk_len = 2;
  cfg.fifo_len = 3;
  cfg.spkcache_len = 4;
  cfg.spkcache_update_period = 2;
  SortformerStreamState st;
  ASSERT_EQ(pass(st, cfg), TRANSCRIBE_OK);
  // One row per 8 mel frames, rounded up: 17 mel frames would give 3 rows. Chunk borders and
  // contexts must neither add nor lose a row.
  EXPECT_EQ(st.out_frames, (frames_ + 7) / 8);
  EXPECT_EQ(st.out_probs.size(), static_cast<size_t>(st.out_frames) * diar().hparams.max_speakers);
  // FIFO and cache together have 7 places for about 18 frames, so at least one shrink has to
  // happen.
  EXPECT_GE(st.shrink_count, 1);
  EXPECT_EQ(st.cache_len, 4);
  for (float p : st.out_probs) {
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
  }
}

TEST_F(SortformerPassTest, UnusableSettingsAreRefusedWithStatus1) {
  SortformerStreamState st;
  SortformerStreamSettings no_chunk;
  // With an empty chunk the pass could never move forward through the recording.
  no_chunk.chunk_len = 0;
  EXPECT_EQ(pass(st, no_chunk), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  SortformerStreamSettings aligned_with_context;
  // Chunks with a first length of their own do not go together with the left and right contexts,
  // which keep their defaults here; the next test sets both to 0 first.
  aligned_with_context.first_chunk_len = 20;
  EXPECT_EQ(pass(st, aligned_with_context), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST_F(SortformerPassTest, AlignedChunksWhoseDropCoversThemAddNothing) {
  SortformerStreamSettings cfg;
  cfg.left_context = cfg.right_context = 0;
  cfg.first_chunk_len = 16;
  cfg.chunk_len = 2;
  cfg.chunk_overlap = 9;
  // More than a later chunk holds, so each of those is dropped whole. The pass must take this as a
  // chunk without output, not as an error.
  cfg.chunk_drop = 50;
  cfg.fifo_len = 100;
  SortformerStreamState st;
  ASSERT_EQ(pass(st, cfg), TRANSCRIBE_OK);
  // 16 mel frames at 8 per encoder frame make the 2 rows.
  EXPECT_EQ(st.out_frames, 2);  // the first chunk's 16 mel frames only
}

// Asks for the abort at the very first query, so the test does not depend on timing.
bool abort_always(void*) {
  return true;
}

TEST_F(SortformerPassTest, AnAbortStopsThePassWithStatus13) {
  // Set straight on the session, which pass() hands on as its last argument; that is how the
  // callback reaches the pass.
  session_->abort_callback = abort_always;
  SortformerStreamState st;
  EXPECT_EQ(pass(st, SortformerStreamSettings{}), TRANSCRIBE_ERR_ABORTED);
  // The session records the abort too, besides the returned status.
  EXPECT_TRUE(session_->aborted);
}

}  // namespace

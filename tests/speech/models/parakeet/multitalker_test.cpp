// Multitalker transcription on a tiny parakeet model that embeds the designed two-tone
// diarizer: every speaker who speaks is transcribed on its own (the designed transducer
// says "there cat" once per speaker), the transcripts are merged in time order with their
// speakers, and the diarizer's speaker segments come with them. Both strategies and both
// conditioning modes.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/diarizer/sortformer_weights.h"
#include "speech/include/transcribe.h"
#include "speech/models/parakeet/model.h"
#include "speech/models/parakeet/multitalker.h"
#include "speech/models/parakeet/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/scoped_env.h"
#include "tests/speech/models/parakeet/parakeet_fixture.h"
#include "tests/speech/models/sortformer/sortformer_fixture.h"

namespace {

using parakeet_test::TinyParakeet;
using speech_test::GgufFixture;
using speech_test::TempDir;

using speech_test::ScopedEnv;

// An RNN-T model with bounded chunked attention. The one pair in context_choices must repeat
// att_left and att_right, or the loader refuses the file as inconsistent. The convolution looks
// back two frames and not ahead.
TinyParakeet cache_aware() {
  TinyParakeet m;
  m.head = "rnnt";
  m.style = "chunked_limited";
  m.att_left = 4;
  m.att_right = 1;
  m.context_choices = {4, 1};
  m.conv_left = 2;
  m.conv_right = 0;
  m.sampling_frames_first = 1;
  return m;
}

// The parakeet file with speaker kernels and the designed diarizer under "sortformer.".
// `silent_diarizer` makes the diarizer hear nobody.
bool write_multitalker(const std::string& path, bool silent_diarizer = false, bool embedded = true) {
  // The file is assembled in two steps: the first callback adds keys to the parakeet file, the
  // second appends tensors to its list.
  const TinyParakeet m = cache_aware();
  sortformer_test::TinySortformer diar;
  diar.designed = true;
  diar.prefix = "sortformer.";
  return parakeet_test::write_gguf(
      m, path,
      [&](GgufFixture& g) {
        g.set_i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 9);
        g.set_i32("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", 2);
        // Speaker kernels go on layer 0, the only layer the loader accepts for them.
        g.set_i32_array("stt.parakeet.encoder.spk_kernel_layers", {0});
        g.set_str("stt.parakeet.encoder.spk_kernel_type", "ff");
        g.set_bool("stt.parakeet.encoder.add_bg_spk_kernel", true);
        // With this false, the diarizer's keys and tensors are still written, so the flag alone
        // decides whether it is used.
        g.set_bool("stt.parakeet.diarizer.embedded", embedded);
        sortformer_test::write_keys(diar, g);
        // The diarizer's front-end keys are the parakeet model's own: same values.
        g.set_str("stt.frontend.window", "hann");
      },
      [&](std::vector<parakeet_test::TensorSpec>& specs) {
        // Adds eight tensors: two kinds, two layers, a weight and a bias each. The weights are d
        // by d, so a kernel keeps the width of the encoder rows. Each seed is taken from the
        // list's growing size and so differs: with 100 tensors already there, the first weight
        // gets 1000 and its bias 1051.
        for (const char* kind : {"spk_kernel", "bg_spk_kernel"})
          for (const char* layer : {"0", "3"}) {
            const std::string p = std::string("enc.") + kind + ".0." + layer;
            specs.push_back({p + ".weight", {m.d, m.d}, {}, 900u + static_cast<uint32_t>(specs.size())});
            specs.push_back({p + ".bias", {m.d}, {}, 950u + static_cast<uint32_t>(specs.size())});
          }
        for (sortformer_test::TensorSpec& t : sortformer_test::tensors(diar)) {
          // Zeroing this weight takes the audio out of that layer's result. The number of values
          // is kept, so the file still loads and only the diarizer's answer changes.
          if (silent_diarizer && t.name == "sortformer.diar.single_spk_head.weight")
            t.values.assign(t.values.size(), 0.0f);
          specs.push_back({t.name, t.ne, t.values, t.seed, t.type});
        }
      });
}

// Copy of one result segment, with times in milliseconds. It owns its text, so it does not depend
// on the session's own storage. The speaker counts from 1, and 0 means that none was assigned.
struct Segment {
  std::string text;
  int64_t t0, t1;
  int32_t speaker;
};

// Each test calls load() first, choosing a hearing or a silent diarizer, then runs audio through
// the one session and reads the results back from it.
class MultitalkerTest : public ::testing::Test {
 protected:
  void load(bool silent_diarizer = false) {
    ASSERT_TRUE(write_multitalker(dir_.file("mt.gguf"), silent_diarizer));
    ASSERT_EQ(transcribe_model_load_file(dir_.file("mt.gguf").c_str(), nullptr, &model_), TRANSCRIBE_OK);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    ASSERT_EQ(transcribe_session_init(model_, &sp, &session_), TRANSCRIBE_OK);
  }
  // The session goes first because it was created on the model.
  void TearDown() override {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }
  // Asks for diarization unless told otherwise, so a test of the single-speaker path has to pass
  // another toggle.
  transcribe_status run(const std::vector<float>& audio, int32_t diarize = TRANSCRIBE_TOGGLE_ON,
                        int32_t timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.diarize = diarize;
    p.timestamps = timestamps;
    return transcribe_run(session_, audio.data(), static_cast<int32_t>(audio.size()), &p);
  }
  std::vector<Segment> segments() const {
    std::vector<Segment> out;
    for (int32_t i = 0; i < transcribe_n_segments(session_); ++i) {
      transcribe_segment s;
      transcribe_segment_init(&s);
      // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
      EXPECT_EQ(transcribe_get_segment(session_, i, &s), TRANSCRIBE_OK);
      out.push_back({s.text, s.t0_ms, s.t1_ms, s.speaker});
    }
    return out;
  }
  // The diarizer's own segments, a list separate from the transcript segments that segments()
  // reads.
  std::vector<int32_t> speaker_numbers() const {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < transcribe_n_speaker_segments(session_); ++i) {
      transcribe_speaker_segment s;
      transcribe_speaker_segment_init(&s);
      EXPECT_EQ(transcribe_get_speaker_segment(session_, i, &s), TRANSCRIBE_OK);
      out.push_back(s.speaker);
    }
    return out;
  }
  // Speaker 1 from 0.48 s to 1.2 s, speaker 2 from 1.68 s to 2.64 s.
  static std::vector<float> two_in_turn() {
    // The durations add up to the times above: 0.48 + 0.72 = 1.2, then 1.68 after the pause, 2.64
    // after the second tone and 3.04 s in all.
    return sortformer_test::tones({{0.0, 0.48},
                                   {sortformer_test::kToneOne, 0.72},
                                   {0.0, 0.48},
                                   {sortformer_test::kToneTwo, 0.96},
                                   {0.0, 0.4}});
  }
  // `timed`: each speaker's words come from the chunks around its own speech (not so when
  // the whole recording is transcribed per speaker with its silent frames blanked).
  void expect_two_speakers_in_turn(bool timed = true) {
    const std::vector<Segment> got = segments();
    // Fatal, since the lines below index both entries.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].speaker, 1);
    EXPECT_EQ(got[1].speaker, 2);
    EXPECT_EQ(got[0].text, "there cat");
    EXPECT_EQ(got[1].text, "there cat");
    if (timed) {
      // 1200 ms is where the first tone ends. The second speaker's words may start before the tone
      // at 1680 ms, as they are placed by chunk, but not while the first speaker is still heard.
      EXPECT_LT(got[0].t0, got[1].t0);
      EXPECT_LT(got[0].t0, 1200);
      EXPECT_GE(got[1].t0, 1200);
    }
    EXPECT_STREQ(transcribe_full_text(session_), "there cat there cat");
    EXPECT_EQ(speaker_numbers(), (std::vector<int32_t>{1, 2}));
  }

  TempDir dir_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};

TEST_F(MultitalkerTest, TheEmbeddedDiarizerIsLoadedAndAdvertised) {
  load();
  EXPECT_TRUE(transcribe_model_supports(model_, TRANSCRIBE_FEATURE_DIARIZATION));
  // The public handle is viewed as the parakeet model behind it, since the diarizer cannot be
  // reached through the public functions used here.
  const auto* m = reinterpret_cast<const transcribe::parakeet::ParakeetModel*>(model_);
  ASSERT_NE(m->diarizer, nullptr);
  EXPECT_EQ(m->diarizer->hparams.max_speakers, 4);
  EXPECT_TRUE(m->diarizer->frontend.has_value());
}

// The key is present but false, while the diarizer's tensors are in the file all the same. The
// load succeeds and the feature is not advertised.
TEST(MultitalkerLoadTest, WithoutTheEmbeddedKeyTheFileIsSingleSpeaker) {
  TempDir dir;
  ASSERT_TRUE(write_multitalker(dir.file("mt.gguf"), false, false));
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(dir.file("mt.gguf").c_str(), nullptr, &model), TRANSCRIBE_OK);
  EXPECT_FALSE(transcribe_model_supports(model, TRANSCRIBE_FEATURE_DIARIZATION));
  transcribe_model_free(model);
}

// The file announces a diarizer and carries its keys but none of its tensors. The load must fail
// as a whole instead of falling back to a single-speaker model, and the message names the first
// tensor that was looked for.
TEST(MultitalkerLoadTest, ABrokenEmbeddedDiarizerFailsTheLoad) {
  TempDir dir;
  const TinyParakeet m = cache_aware();
  ASSERT_TRUE(parakeet_test::write_gguf(m, dir.file("bad.gguf"), [](GgufFixture& g) {
    g.set_bool("stt.parakeet.diarizer.embedded", true);
    sortformer_test::write_keys(sortformer_test::TinySortformer{}, g);
  }));
  speech_test::LogCapture log;
  transcribe_model* model = nullptr;
  EXPECT_EQ(transcribe_model_load_file(dir.file("bad.gguf").c_str(), nullptr, &model),
            TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.contains("sortformer: missing conformer tensor sortformer.enc.pre_encode.conv.0.weight"));
}

TEST_F(MultitalkerTest, TwoSpeakersInTurnAreTranscribedAndNamedInTimeOrder) {
  load();
  ASSERT_EQ(run(two_in_turn()), TRANSCRIBE_OK);
  expect_two_speakers_in_turn();
  EXPECT_EQ(transcribe_returned_timestamp_kind(session_), TRANSCRIBE_TIMESTAMPS_TOKEN);
  // Tokens and words point into the merged lists.
  ASSERT_EQ(transcribe_n_tokens(session_), 6);
  ASSERT_EQ(transcribe_n_words(session_), 4);
  // Each speaker contributes three tokens and two words, the first word being made of two tokens.
  // Token 4 thus belongs to segment 4 / 3 = 1 and word 1 * 2 + 1 / 2 = 2, and token 5 to word 3.
  // Indices that restarted for the second speaker would fail here.
  for (int32_t i = 0; i < 6; ++i) {
    transcribe_token t;
    transcribe_token_init(&t);
    ASSERT_EQ(transcribe_get_token(session_, i, &t), TRANSCRIBE_OK);
    EXPECT_EQ(t.extra[0], i / 3);                      // segment
    EXPECT_EQ(t.extra[1], (i / 3) * 2 + (i % 3) / 2);  // word
  }
  transcribe_word w;
  transcribe_word_init(&w);
  // The last word is checked from the other side: word 3 must point back to segment 1 and to token
  // 5.
  ASSERT_EQ(transcribe_get_word(session_, 3, &w), TRANSCRIBE_OK);
  EXPECT_STREQ(w.text, "cat");
  EXPECT_EQ(w.extra[0], 1);  // segment
  EXPECT_EQ(w.extra[1], 5);  // first token
}

// At segment granularity the token and word lists are empty, so the packed ranges in aux0 and aux1
// would point at nothing and must be zero. The second segment is inspected because its ranges
// start past the first speaker's entries. The speaker number has to survive.
TEST_F(MultitalkerTest, SegmentGranularityKeepsSegmentsWithZeroedIndices) {
  load();
  ASSERT_EQ(run(two_in_turn(), TRANSCRIBE_TOGGLE_ON, TRANSCRIBE_TIMESTAMPS_SEGMENT), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_n_tokens(session_), 0);
  EXPECT_EQ(transcribe_n_words(session_), 0);
  ASSERT_EQ(transcribe_n_segments(session_), 2);
  transcribe_segment s;
  transcribe_segment_init(&s);
  ASSERT_EQ(transcribe_get_segment(session_, 1, &s), TRANSCRIBE_OK);
  EXPECT_EQ(s.aux0, 0);
  EXPECT_EQ(s.aux1, 0);
  EXPECT_EQ(s.speaker, 2);
  EXPECT_EQ(transcribe_returned_timestamp_kind(session_), TRANSCRIBE_TIMESTAMPS_SEGMENT);
}

// The variables are set after load(), so they have to take effect on each run. One session serves
// all the runs, and the exact counts also show that a run replaces the results of the previous
// one.
TEST_F(MultitalkerTest, MaskedModeAndTheOfflineStrategyNameTheSameSpeakers) {
  load();
  struct Case {
    const char* variable;
    const char* value;
  };
  for (const Case& c :
       {Case{"TRANSCRIBE_MULTITALKER_MODE", "masked"}, Case{"TRANSCRIBE_MULTITALKER_OFFLINE", ""},
        Case{"TRANSCRIBE_MULTITALKER_MODE", "Masked"}}) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    // Lives for one pass of the loop, so the settings do not add up from case to case.
    ScopedEnv env(c.variable, c.value);
    ASSERT_EQ(run(two_in_turn()), TRANSCRIBE_OK);
    expect_two_speakers_in_turn();
  }
  // Both settings together transcribe the whole recording once per speaker, so the start times are
  // not compared; speakers, texts and their order still are.
  ScopedEnv offline("TRANSCRIBE_MULTITALKER_OFFLINE", "1");
  ScopedEnv masked("TRANSCRIBE_MULTITALKER_MODE", "masked");
  ASSERT_EQ(run(two_in_turn()), TRANSCRIBE_OK);
  expect_two_speakers_in_turn(false);
}

// Silence from the diarizer is a success and not an error: no segments of either kind, an empty
// text and no timestamps, although the audio holds two tones.
TEST_F(MultitalkerTest, NobodySpeakingGivesValidEmptyResults) {
  load(true);
  ASSERT_EQ(run(two_in_turn()), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_n_segments(session_), 0);
  EXPECT_EQ(transcribe_n_speaker_segments(session_), 0);
  EXPECT_STREQ(transcribe_full_text(session_), "");
  EXPECT_EQ(transcribe_returned_timestamp_kind(session_), TRANSCRIBE_TIMESTAMPS_NONE);
}

// The same audio and model as in the two-speaker tests. Without the request the transcript is one
// segment with speaker 0, and no diarizer segments are reported.
TEST_F(MultitalkerTest, WithoutTheDiarizeRequestTheRunIsSingleSpeaker) {
  load();
  ASSERT_EQ(run(two_in_turn(), TRANSCRIBE_TOGGLE_DEFAULT), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_n_segments(session_), 1);
  EXPECT_EQ(segments()[0].speaker, 0);
  EXPECT_EQ(transcribe_n_speaker_segments(session_), 0);
}

// The request is not refused: the stream begins normally, and the warning must already have been
// logged by then. The reset ends the stream before the fixture frees the session.
TEST_F(MultitalkerTest, AStreamAsksForDiarizationInVainWithAWarning) {
  load();
  speech_test::LogCapture log;
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.diarize = TRANSCRIBE_TOGGLE_ON;
  ASSERT_EQ(transcribe_stream_begin(session_, &p, nullptr), TRANSCRIBE_OK);
  EXPECT_TRUE(
      log.contains("parakeet: diarize=ON is not yet supported on the streaming API", TRANSCRIBE_LOG_WARN));
  transcribe_stream_reset(session_);
}

// Calls the merge directly on hand-made results, without a model, so that ties, an empty segment
// and a skipped speaker number can be set up exactly.
TEST(MultitalkerMergeTest, OrdersSegmentsByStartAndRenumbersIndices) {
  using transcribe::parakeet::SpeakerResult;
  // Packs a range as the segments store it: first index in the low 32 bits, count in the high 32.
  // pack(1, 1) is 4294967297. Going through uint32_t keeps a negative index from spilling into the
  // upper half.
  auto pack = [](int32_t a, int32_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(a)) |
                                static_cast<uint64_t>(static_cast<uint32_t>(b)) << 32);
  };
  std::vector<SpeakerResult> results(2);
  results[0].speaker = 0;
  // aux0 is the range of words and aux1 that of tokens, both counted within this speaker. The
  // second segment has no words or tokens and starts at 500, the same time as the other speaker's
  // segment.
  results[0].segments = {{"early", 100, 200, pack(0, 1), pack(0, 2), 0},
                         {"", 500, 500, pack(1, 0), pack(2, 0), 0}};
  results[0].words = {{"early", 100, 200, {0, 0}, 2}};
  results[0].tokens = {{1, "ear", 1.0f, 100, 150, {0, 0}}, {2, "ly", 1.0f, 150, 200, {0, 0}}};
  results[0].raw_text = "early";
  results[1].speaker = 2;
  results[1].segments = {{"late", 500, 600, pack(0, 1), pack(0, 1), 0}};
  results[1].words = {{"late", 500, 600, {0, 0}, 1}};
  results[1].tokens = {{7, "late", 1.0f, 500, 600, {0, 0}}};
  results[1].raw_text = "late";
  transcribe::parakeet::ParakeetSession s;
  transcribe::parakeet::merge_speaker_results(s, results);
  ASSERT_EQ(s.segments.size(), 3u);
  EXPECT_EQ(s.segments[0].text, "early");
  // Speakers count from 0 going in and from 1 coming out, so 0 becomes 1 and 2 becomes 3; the
  // missing speaker leaves a gap.
  EXPECT_EQ(s.segments[0].speaker, 1);
  // Equal starts keep the speakers' order: the empty segment of speaker 1 before speaker 3.
  EXPECT_EQ(s.segments[1].speaker, 1);
  EXPECT_EQ(s.segments[2].speaker, 3);
  // The first speaker's one word and two tokens come before, so the ranges move from (0, 1) to (1,
  // 1) for words and (2, 1) for tokens.
  EXPECT_EQ(s.segments[2].aux0, pack(1, 1));
  EXPECT_EQ(s.segments[2].aux1, pack(2, 1));
  // The token "late" follows two segments and one word, so it points to segment 2 and word 1; the
  // empty segment counts as well.
  EXPECT_EQ(s.tokens[2].extra[0], 2);
  EXPECT_EQ(s.tokens[2].extra[1], 1);
  EXPECT_EQ(s.words[1].extra[1], 2);
  // The empty segment adds no extra space to the joined text.
  EXPECT_EQ(s.text, "early late");
  EXPECT_EQ(s.raw_text, "early late");
}

}  // namespace

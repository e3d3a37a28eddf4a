// A sortformer file through the C interface: speaker segments of a designed two-speaker
// recording, the run extension and its checks, streams refused, and the rule that turns
// frame probabilities into segments.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/diarizer/sortformer_segments.h"
#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/models/sortformer/sortformer_fixture.h"

namespace {

using sortformer_test::kToneOne;
using sortformer_test::kToneTwo;
using sortformer_test::TinySortformer;
using speech_test::TempDir;

// A speaker segment cut down to what the tests compare: start and end in milliseconds and the
// speaker number, which counts from 1.
struct Segment {
  int64_t t0, t1;
  int32_t speaker;
};

// A test calls load first, then run, then segments, which reads what the session holds from its
// latest run. The handles start out null, and TearDown frees the session before the model it was
// opened on.
class SortformerRunTest : public ::testing::Test {
 protected:
  void load(const TinySortformer& m) {
    const std::string path = dir_.file("diar.gguf");
    ASSERT_TRUE(sortformer_test::write_gguf(m, path));
    ASSERT_EQ(speech_test::load_with_session(
                  path, [](transcribe_session_params& p) { p.n_threads = 1; }, &model_, &session_),
              TRANSCRIBE_OK);
  }
  void TearDown() override {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }
  // Without ext the run uses the initialised defaults. The extension is passed as a bare pointer,
  // so its header fields are what identify its type and size.
  transcribe_status run(const std::vector<float>& audio, const void* ext = nullptr) {
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.ext = ext;
    return transcribe_run(session_, audio.data(), static_cast<int32_t>(audio.size()), &params);
  }
  std::vector<Segment> segments() const {
    std::vector<Segment> out;
    for (int32_t i = 0; i < transcribe_n_speaker_segments(session_); ++i) {
      transcribe_speaker_segment s;
      transcribe_speaker_segment_init(&s);
      EXPECT_EQ(transcribe_get_speaker_segment(session_, i, &s), TRANSCRIBE_OK);
      // The network gives no score for a whole segment, and the interface reports this as NaN, not
      // as zero.
      EXPECT_TRUE(std::isnan(s.score));
      out.push_back({s.t0_ms, s.t1_ms, s.speaker});
    }
    return out;
  }

  TempDir dir_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};

// The designed weights tie each of the first two speakers to one tone, so the expected segments
// follow from the audio alone.
TinySortformer designed() {
  TinySortformer m;
  m.designed = true;
  m.chunk_len = 4;  // several chunks, so that the FIFO and cache come into play
  m.fifo_len = 3;
  m.spkcache_len = 8;
  m.update_period = 2;
  return m;
}

TEST_F(SortformerRunTest, TwoSpeakersInTurnGiveTheirSegmentsAndNoText) {
  load(designed());
  // Silence, speaker 1 from 0.48 s, silence from 1.2 s, speaker 2 from 1.68 s to 2.64 s.
  const std::vector<float> audio =
      sortformer_test::tones({{0.0, 0.48}, {kToneOne, 0.72}, {0.0, 0.48}, {kToneTwo, 0.96}, {0.0, 0.4}});
  // The parts change at 480, 1200, 1680 and 2640 ms, which are the starts of frames 6, 15, 21 and
  // 33, so no expected boundary falls inside a frame.
  ASSERT_EQ(run(audio), TRANSCRIBE_OK);
  const std::vector<Segment> got = segments();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].speaker, 1);
  EXPECT_EQ(got[1].speaker, 2);
  // Frames last 80 ms: each boundary within one frame.
  EXPECT_NEAR(got[0].t0, 480, 80);
  EXPECT_NEAR(got[0].t1, 1200, 80);
  EXPECT_NEAR(got[1].t0, 1680, 80);
  EXPECT_NEAR(got[1].t1, 2640, 80);
  // Segment starts are whole multiples of the frame length, even where they differ from the
  // expected time by a frame.
  for (const Segment& s : got) EXPECT_EQ(s.t0 % 80, 0);
  // A diarizer run succeeds with an empty transcript: the text, segment and token results stay
  // empty beside the speaker segments.
  EXPECT_STREQ(transcribe_full_text(session_), "");
  EXPECT_EQ(transcribe_n_segments(session_), 0);
  EXPECT_EQ(transcribe_n_tokens(session_), 0);
  EXPECT_EQ(transcribe_returned_timestamp_kind(session_), TRANSCRIBE_TIMESTAMPS_NONE);
}

TEST_F(SortformerRunTest, OverlappingSpeakersGiveOverlappingSegmentsInSpeakerOrder) {
  load(designed());
  // The first tone sounds from 0.4 s to 1.6 s and the second from 0.8 s to 2.0 s, so both are
  // active between 0.8 s and 1.6 s. Both signals have 32000 samples, and the sum covers them
  // fully.
  std::vector<float> one = sortformer_test::tones({{0.0, 0.4}, {kToneOne, 1.2}, {0.0, 0.4}});
  const std::vector<float> two = sortformer_test::tones({{0.0, 0.8}, {kToneTwo, 1.2}}, 9);
  for (size_t i = 0; i < one.size() && i < two.size(); ++i) one[i] += two[i];
  ASSERT_EQ(run(one), TRANSCRIBE_OK);
  const std::vector<Segment> got = segments();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].speaker, 1);
  EXPECT_EQ(got[1].speaker, 2);
  // The second speaker starts before the first one ends, which shows that a frame can belong to
  // two segments.
  EXPECT_LT(got[1].t0, got[0].t1);
}

TEST_F(SortformerRunTest, EveryPresetGivesTheSameSpeakersOfTheDesignedNetwork) {
  load(designed());
  const std::vector<float> audio =
      sortformer_test::tones({{0.0, 0.4}, {kToneOne, 0.8}, {0.0, 0.4}, {kToneTwo, 0.8}});
  // All runs share one session, so a count of two each time also shows that a run replaces the
  // segments of the one before. The designed layers mix no frames, so the way a preset cuts the
  // audio should not change who is speaking.
  for (uint32_t preset : {0u, 1u, 2u, 3u}) {
    transcribe_sortformer_stream_ext ext;
    transcribe_sortformer_stream_ext_init(&ext);
    ext.preset = preset;
    ASSERT_EQ(run(audio, &ext), TRANSCRIBE_OK) << preset;
    const std::vector<Segment> got = segments();
    ASSERT_EQ(got.size(), 2u) << preset;
    EXPECT_EQ(got[0].speaker, 1);
    EXPECT_EQ(got[1].speaker, 2);
  }
}

// The size, type and preset to put in the extension record, and the status the run must then
// return.
struct ExtCase {
  const char* name;
  uint64_t size;
  uint32_t type;
  uint32_t preset;
  transcribe_status want;
};

// Takes load and run from the fixture and adds only the parameter interface. TestWithParam would
// bring in a second ::testing::Test base.
class SortformerExtTest : public SortformerRunTest, public ::testing::WithParamInterface<ExtCase> {};

TEST_P(SortformerExtTest, IsCheckedBeforeTheRun) {
  const ExtCase& c = GetParam();
  // Random weights are enough, because only the status is checked and not the segments.
  load(TinySortformer{});
  transcribe_sortformer_stream_ext ext;
  transcribe_sortformer_stream_ext_init(&ext);
  // The fields are overwritten after the init call, which would otherwise reset them to valid
  // values.
  ext.struct_size = c.size;
  ext.ext_type = c.type;
  ext.preset = c.preset;
  EXPECT_EQ(run(sortformer_test::tones({{kToneOne, 0.5}}), &ext), c.want);
}

// 24 is the size that the init function sets. Sizes 16 and 8 are refused as too small, even with a
// valid type and preset. With the full size, a foreign type or preset 4 is an invalid argument,
// while preset 3 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Extensions, SortformerExtTest,
    ::testing::Values(
        ExtCase{"preset_four", 24, TRANSCRIBE_EXT_SORTFORMER_STREAM, 4, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        ExtCase{"too_short", 16, TRANSCRIBE_EXT_SORTFORMER_STREAM, 0, TRANSCRIBE_ERR_STRUCT_SIZE},
        ExtCase{"header_cut", 8, TRANSCRIBE_EXT_SORTFORMER_STREAM, 0, TRANSCRIBE_ERR_STRUCT_SIZE},
        ExtCase{"whisper_type", 24, TRANSCRIBE_EXT_WHISPER_RUN, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        ExtCase{"low_latency", 24, TRANSCRIBE_EXT_SORTFORMER_STREAM, 3, TRANSCRIBE_OK}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(SortformerRunTest, StreamsAreNotOffered) {
  load(TinySortformer{});
  EXPECT_EQ(transcribe_stream_begin(session_, nullptr, nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
}

TEST(SortformerExtInitTest, ZeroesTheRecordAndSetsItsHeader) {
  transcribe_sortformer_stream_ext ext;
  // Two fields get other values first, so the zeros checked below must come from the init call and
  // not from memory that happened to be clear.
  ext.preset = 7;
  ext.reserved1 = 9;
  transcribe_sortformer_stream_ext_init(&ext);
  EXPECT_EQ(ext.struct_size, 24u);
  EXPECT_EQ(ext.ext_type, TRANSCRIBE_EXT_SORTFORMER_STREAM);
  EXPECT_EQ(ext.preset, 0u);
  EXPECT_EQ(ext.reserved1, 0u);
}

// Runs the segment rule on a bare session, without a model or audio. probs holds one row of S
// values per frame, so the frame count is its size divided by S, and the threshold is fixed at
// 0.5.
std::vector<Segment> to_segments(const std::vector<float>& probs, int S, double ms) {
  transcribe_session session;
  transcribe::sortformer::sortformer_probs_to_segments(&session, probs.data(),
                                                       static_cast<int32_t>(probs.size()) / S, S, ms, 0.5f);
  std::vector<Segment> out;
  for (const auto& s : session.speaker_segments) out.push_back({s.t0_ms, s.t1_ms, s.speaker});
  return out;
}

// Lets EXPECT_EQ compare whole vectors of segments. It stands in the namespace of Segment, where
// argument lookup from the standard library finds it.
bool operator==(const Segment& a, const Segment& b) {
  return a.t0 == b.t0 && a.t1 == b.t1 && a.speaker == b.speaker;
}

// A segment ends where the frame after its last one begins: frames 3 to 5 give 3 * 80 = 240 to 6 *
// 80 = 480. In the two-speaker case the values alternate between speakers, so speaker 1 has 0.1,
// 0.9, 0.1 and speaker 2 has 0.9 throughout. Speaker 1 comes first although speaker 2 starts
// earlier.
TEST(SortformerSegmentsTest, RunsOfFramesAboveTheThresholdBecomeSegments) {
  // Frames 3 to 5 of speaker 1 at 80 ms per frame.
  EXPECT_EQ(to_segments({0, 0, 0, 0.9f, 0.8f, 0.6f, 0.2f}, 1, 80.0), (std::vector<Segment>{{240, 480, 1}}));
  // Exactly 0.5 is not active; gaps are not bridged.
  EXPECT_EQ(to_segments({0.5f, 0.7f, 0.5f, 0.7f}, 1, 80.0),
            (std::vector<Segment>{{80, 160, 1}, {240, 320, 1}}));
  // A speaker active on every frame ends with the last one; speaker order, then time.
  EXPECT_EQ(to_segments({0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.9f}, 2, 80.0),
            (std::vector<Segment>{{80, 160, 1}, {0, 240, 2}}));
  // Halves round away from zero.
  EXPECT_EQ(to_segments({0.9f, 0.1f}, 1, 62.5), (std::vector<Segment>{{0, 63, 1}}));
  // No frames is valid input and gives no segments.
  EXPECT_TRUE(to_segments({}, 1, 80.0).empty());
}

}  // namespace

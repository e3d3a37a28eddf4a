// The stream: frames made final from short slices equal the offline frames, the text at
// finalize equals the offline text, and the update, interval, stability and extension
// rules.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/include/transcribe.h"
#include "tests/speech/models/moonshine/moonshine_fixture.h"
#include "tests/speech/models/moonshine_streaming/loaded.h"
#include "tests/speech/models/moonshine_streaming/reference.h"

namespace {

using moonshine_test::Decoder;
using streaming_test::LoadedStreaming;
using streaming_test::Matrix;
using streaming_test::TinyStreaming;

// At the 16 kHz rate of the test model, 32 samples last 2 ms, which is how the tests below turn
// frame counts into milliseconds.
constexpr int kFrameSamples = 32;  // 4 input frames of 8 samples

// The size field is filled in by the caller, the same convention as for the extension record,
// whose wrong size is refused in a test below.
transcribe_stream_update update_record() {
  transcribe_stream_update u{};
  u.struct_size = sizeof u;
  return u;
}

// Opens a stream with the default run settings. An interval of -1 selects the model's default, and
// depth is the number of successive decodes that must agree before text counts as stable. The
// extension record lives on this stack frame, so it is valid only during the call to
// transcribe_stream_begin.
transcribe_status begin(const LoadedStreaming& loaded, int32_t interval_ms = -1, int32_t depth = 0) {
  transcribe_run_params run;
  transcribe_run_params_init(&run);
  transcribe_stream_params stream;
  transcribe_stream_params_init(&stream);
  stream.agreement_depth = depth;
  transcribe_moonshine_streaming_stream_ext ext{};
  ext.struct_size = sizeof ext;
  ext.ext_type = TRANSCRIBE_EXT_MOONSHINE_STREAMING_STREAM;
  ext.decode_interval_ms = interval_ms;
  stream.ext = &ext;
  return transcribe_stream_begin(loaded.session, &run, &stream);
}

// Feeds the audio in pieces of the given sizes, cycling.
void feed(const LoadedStreaming& loaded, const std::vector<float>& audio, const std::vector<int>& pieces) {
  size_t at = 0;
  for (size_t i = 0; at < audio.size(); ++i) {
    // The last piece is cut to what is left: with pieces 37, 100 and 5, nine cycles cover 1278 of
    // 1280 samples and the final piece is 2. The list must not be empty, and at least one size
    // must be positive or the loop would not end.
    const size_t n = std::min(audio.size() - at, static_cast<size_t>(pieces[i % pieces.size()]));
    // A failed ASSERT returns from this helper only; the calling test goes on to its next
    // statement.
    ASSERT_EQ(transcribe_stream_feed(loaded.session, audio.data() + at, static_cast<int32_t>(n), nullptr),
              TRANSCRIBE_OK);
    at += n;
  }
}

class StreamMatchesOffline : public ::testing::TestWithParam<std::vector<int>> {};

// Runs the same 1280 samples offline and then as a stream on one session. Equal text alone could
// hide small numeric drift, so the cross-attention keys built up by the stream are also compared
// with a reference computed from the whole audio.
TEST_P(StreamMatchesOffline, FramesAndText) {
  LoadedStreaming loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  const int frames = 40;
  const std::vector<float> audio = moonshine_test::test_audio(frames * kFrameSamples, 4);
  const transcribe_status ran =
      transcribe_run(loaded.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
  // Output cut at the length limit still leaves a text to compare, so truncation is accepted here.
  ASSERT_TRUE(ran == TRANSCRIBE_OK || ran == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << ran;
  // Copied into a string because the same session is about to be used for the stream.
  const std::string offline = transcribe_full_text(loaded.session);

  // 100 ms is 50 frames, so the whole 40-frame stream is shorter than one decode interval.
  ASSERT_EQ(begin(loaded, 100), TRANSCRIBE_OK);
  feed(loaded, audio, GetParam());
  auto update = update_record();
  ASSERT_EQ(transcribe_stream_finalize(loaded.session, &update), TRANSCRIBE_OK);
  EXPECT_EQ(std::string(transcribe_full_text(loaded.session)), offline);
  // Received time adds each piece's whole microseconds.
  EXPECT_NEAR(static_cast<double>(update.audio_ms), frames * 2, 1.0);
  EXPECT_EQ(update.lag_ms, 0);

  const auto& st = loaded.mss().stream;
  // While feeding, the newest frame waits for its look-ahead; finalize has to commit that one too
  // for the count to reach 40.
  ASSERT_EQ(st.n_committed, frames);
  const Matrix adapted = streaming_test::reference_adapter(
      loaded.ms(), streaming_test::reference_encoder(loaded.ms(), audio), 0);
  for (size_t l = 0; l < loaded.ms().weights.decoder.size(); ++l) {
    SCOPED_TRACE(l);
    const Matrix k = moonshine_test::reference_linear(adapted, loaded.ms().weights.decoder[l].cross_k);
    const size_t D = k[0].size();
    // The keys of each decoder layer lie flat, frame after frame, with D values per frame. The
    // tolerance is absolute for reference values up to 1 and relative above: a value of 4 may
    // differ by 0.02.
    ASSERT_EQ(st.cross_k[l].size(), k.size() * D);
    for (size_t t = 0; t < k.size(); ++t)
      for (size_t c = 0; c < D; ++c)
        ASSERT_NEAR(st.cross_k[l][t * D + c], k[t][c], 5e-3 * std::max(1.0, std::fabs(k[t][c])))
            << t << "," << c;
  }
}

// The sizes cover one exact frame per feed, pieces that straddle frame borders, the whole audio at
// once, and a long piece followed by one shorter than an input frame.
INSTANTIATE_TEST_SUITE_P(Pieces, StreamMatchesOffline,
                         ::testing::Values(std::vector<int>{32}, std::vector<int>{37, 100, 5},
                                           std::vector<int>{1280}, std::vector<int>{250, 7}),
                         [](const auto& test_case) { return "Case" + std::to_string(test_case.index); });

TEST(Stream, UpdatesReportReceivedAndCommittedAudio) {
  LoadedStreaming loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  ASSERT_EQ(begin(loaded), TRANSCRIBE_OK);
  const std::vector<float> audio = moonshine_test::test_audio(2000);
  auto update = update_record();
  // Less than one encoder frame: nothing is committed, no decode runs.
  ASSERT_EQ(transcribe_stream_feed(loaded.session, audio.data(), 20, &update), TRANSCRIBE_OK);
  // 20 samples are 1.25 ms, reported as 1.
  EXPECT_EQ(update.audio_ms, 1);
  EXPECT_EQ(update.processed_ms, 0);
  EXPECT_EQ(update.lag_ms, 1);
  EXPECT_EQ(update.changed, 0);
  // Windows (3, 2) and (5, 1): one frame of look-ahead, six frames of left reach.
  ASSERT_EQ(transcribe_stream_feed(loaded.session, audio.data() + 20, 300, &update), TRANSCRIBE_OK);
  // 320 samples complete ten frames, and the last is held back for look-ahead. The nine committed
  // frames of 2 ms each give the 18 ms below.
  EXPECT_EQ(loaded.mss().stream.n_committed, 9);
  EXPECT_EQ(update.processed_ms, 18);
  ASSERT_EQ(transcribe_stream_feed(loaded.session, audio.data() + 320, 640, &update), TRANSCRIBE_OK);
  EXPECT_EQ(loaded.mss().stream.n_committed, 29);
  // 960 samples make 30 frames, 29 of them committed. The retained audio starts at sample 608, ten
  // frames behind the commit point, which covers the six frames of left reach.
  EXPECT_EQ(loaded.mss().stream.pcm_start, (29 - 10) * kFrameSamples);
}

TEST(Stream, DecodeIntervalInFrames) {
  LoadedStreaming loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  const struct {
    int32_t ms;
    int32_t frames;
  } cases[] = {{-1, 120}, {250, 125}, {3, 2}, {0, 1}};
  // With 2 ms frames, 250 ms is 125 frames, 3 ms is 1.5 frames and becomes 2, and 0 still gives
  // one frame. The default of 120 frames corresponds to 240 ms.
  for (const auto& c : cases) {
    ASSERT_EQ(begin(loaded, c.ms), TRANSCRIBE_OK);
    EXPECT_EQ(loaded.mss().stream.interval_frames, c.frames) << c.ms;
    transcribe_stream_reset(loaded.session);
  }
}

TEST(Stream, ExtensionRecordsAreChecked) {
  LoadedStreaming loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  transcribe_run_params run;
  transcribe_run_params_init(&run);
  transcribe_stream_params stream;
  transcribe_stream_params_init(&stream);
  transcribe_moonshine_streaming_stream_ext ext{};
  // The type tag is valid here, so the short size alone must cause the refusal.
  ext.struct_size = 16;
  ext.ext_type = TRANSCRIBE_EXT_MOONSHINE_STREAMING_STREAM;
  stream.ext = &ext;
  EXPECT_EQ(transcribe_stream_begin(loaded.session, &run, &stream), TRANSCRIBE_ERR_STRUCT_SIZE);
  ext.struct_size = sizeof ext;
  // Now the size is right and only the tag is foreign, which gives a different error.
  ext.ext_type = TRANSCRIBE_FOURCC('V', 'R', 'S', 'T');
  EXPECT_EQ(transcribe_stream_begin(loaded.session, &run, &stream), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(begin(loaded, -2), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // A successful begin after three refused ones shows that a refusal does not leave the session
  // occupied.
  EXPECT_EQ(begin(loaded, 0), TRANSCRIBE_OK);
  transcribe_stream_reset(loaded.session);
  run.ext = &ext;
  const std::vector<float> audio = moonshine_test::test_audio(256);
  EXPECT_EQ(transcribe_run(loaded.session, audio.data(), 256, &run), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(Stream, FinalizeWithoutAudioLeavesNoText) {
  LoadedStreaming loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  ASSERT_EQ(begin(loaded), TRANSCRIBE_OK);
  auto update = update_record();
  ASSERT_EQ(transcribe_stream_finalize(loaded.session, &update), TRANSCRIBE_OK);
  // Finalize counts as a revision even when there was nothing to decode.
  EXPECT_EQ(update.revision, 1);
  EXPECT_STREQ(transcribe_full_text(loaded.session), "");
}

TEST(Stream, FinalizeDropsThePartialEncoderFrame) {
  LoadedStreaming loaded(TinyStreaming{});
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  ASSERT_EQ(begin(loaded), TRANSCRIBE_OK);
  const std::vector<float> audio = moonshine_test::test_audio(40);
  // 40 samples are one whole frame and 8 samples of the next; only the whole one may be committed.
  ASSERT_EQ(transcribe_stream_feed(loaded.session, audio.data(), 40, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_stream_finalize(loaded.session, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(loaded.mss().stream.n_committed, 1);
}

TEST(Stream, AgreementOfTheLastThreeDecodesBecomesStable) {
  TinyStreaming m;
  m.decoder.decoder = Decoder::kChain;
  LoadedStreaming loaded(m);
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  ASSERT_EQ(begin(loaded, 0, 3), TRANSCRIBE_OK);
  const std::vector<float> audio = moonshine_test::test_audio(6 * kFrameSamples);
  // The first feed commits nothing because its frame waits for look-ahead. Feeds two, three and
  // four each bring one decode, so the third agreeing decode arrives at index 3 and makes all
  // seven tokens stable at once.
  const int32_t expected[] = {0, 0, 0, 7, 7, 7};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(
        transcribe_stream_feed(loaded.session, audio.data() + i * kFrameSamples, kFrameSamples, nullptr),
        TRANSCRIBE_OK);
    EXPECT_EQ(loaded.session->stable_tokens, expected[i]);
  }
  ASSERT_EQ(transcribe_stream_finalize(loaded.session, nullptr), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(loaded.session), "the cat sat on a mat.");
}

TEST(Stream, StreamBeyondThePositionTableFails) {
  TinyStreaming m;
  m.max_positions = 12;
  LoadedStreaming loaded(m);
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  ASSERT_EQ(begin(loaded), TRANSCRIBE_OK);
  const std::vector<float> audio = moonshine_test::test_audio(20 * kFrameSamples);
  EXPECT_EQ(transcribe_stream_feed(loaded.session, audio.data(), 12 * kFrameSamples, nullptr), TRANSCRIBE_OK);
  // The stream now holds 20 frames against a table of 12 positions. Only the length matters, so
  // the samples are simply sent again from the start.
  EXPECT_EQ(transcribe_stream_feed(loaded.session, audio.data(), 8 * kFrameSamples, nullptr),
            TRANSCRIBE_ERR_INPUT_TOO_LONG);
}

}  // namespace

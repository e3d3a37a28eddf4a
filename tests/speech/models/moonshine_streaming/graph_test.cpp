// The windowed encoder and the adapter against the plain double-precision reference, and
// the frame arithmetic, window masks and tap choice they rest on. Frames agree within 2e-3.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/models/moonshine_streaming/graphs.h"
#include "speech/models/moonshine_streaming/runners.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/moonshine/moonshine_fixture.h"
#include "tests/speech/models/moonshine_streaming/loaded.h"
#include "tests/speech/models/moonshine_streaming/reference.h"

namespace {

using streaming_test::LoadedStreaming;
using streaming_test::Matrix;
using streaming_test::TinyStreaming;
namespace mss = transcribe::moonshine_streaming;

// Applies to the encoder frames, which have passed through two convolutions and all the layers in
// single precision. The adapter test below uses a tighter 1e-4, since it covers one addition and
// at most one matrix product.
constexpr double kTolerance = 2e-3;

// Each of the two stride-2 convolutions halves the input frames, rounding up. With 80-sample
// frames, 400 samples are 5 input frames, then 3, then 2; 720 samples are 9, then 5, then 3. A
// length that is not a whole number of input frames gives 0, as 79 and 241 show, so callers have
// to pad first.
TEST(StreamingFrames, FollowTheStridedConvolutions) {
  mss::MoonshineStreamingHParams hp;
  hp.frame_len = 80;
  const struct {
    int samples;
    int frames;
  } cases[] = {{80, 1}, {400, 2}, {640, 2}, {720, 3}, {79, 0}, {241, 0}, {16000, 50}};
  for (const auto& c : cases) EXPECT_EQ(mss::encoder_frames(hp, c.samples), c.frames) << c.samples;
}

// A mask entry of 0.0 leaves a position open, and any other value prints as closed. The left width
// counts the frame itself, so left 3 lets row 2 see columns 0 to 2. Right widths of 1 add nothing
// beyond the frame itself, while right 2 opens one later column.
TEST(StreamingFrames, WindowMasks) {
  std::vector<float> m(16);
  mss::fill_window_mask(4, 3, 1, m.data());
  const auto row = [&](int i) {
    std::string s;
    for (int j = 0; j < 4; ++j) s += m[static_cast<size_t>(i * 4 + j)] == 0.0f ? 'o' : '.';
    return s;
  };
  EXPECT_EQ(row(0), "o...");
  EXPECT_EQ(row(2), "ooo.");
  mss::fill_window_mask(4, 1, 2, m.data());
  EXPECT_EQ(row(0), "oo..");
  // The window is clipped at the last column: row 3 would reach column 4, which does not exist.
  EXPECT_EQ(row(3), "...o");
}

// Five taps are expected, spread evenly from the first layer to the last. For 10 layers the even
// steps are 0, 2.25, 4.5, 6.75 and 9, giving 0 2 4 7 9. For 12 layers the midpoint 5.5 becomes 6,
// so both halves land on the even layer. Six layers are all tapped.
TEST(StreamingFrames, TappedLayers) {
  const auto taps = [](int n) {
    std::string s;
    for (int l = 0; l < n; ++l)
      if (mss::dump_layer_selected(l, n)) s += std::to_string(l) + " ";
    return s;
  };
  EXPECT_EQ(taps(10), "0 2 4 7 9 ");
  EXPECT_EQ(taps(12), "0 3 6 8 11 ");
  EXPECT_EQ(taps(6), "0 1 2 3 4 5 ");
}

// The cases cross both attention paths with and without widened heads, since the two settings
// reach the graph separately: one through the session, the other through the model file.
struct EncoderCase {
  const char* name;
  bool flash;
  int pad_multiple;
};

class StreamingEncoderGraph : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(StreamingEncoderGraph, MatchesTheReference) {
  TinyStreaming m;
  // Has to be set before the model is loaded, because the file is written from this description.
  m.pad_head_multiple = GetParam().pad_multiple;
  LoadedStreaming loaded(m);
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  loaded.mss().encoder_use_flash = GetParam().flash;
  // 37 input frames are odd at both convolutions, 37 to 19 to 10, so the rounding up is exercised
  // along with the values.
  const std::vector<float> audio = moonshine_test::test_audio(37 * 8);
  std::vector<float> frames;
  int32_t T = 0;
  ASSERT_EQ(mss::encode_window(loaded.mss(), loaded.ms(), audio.data(), 37 * 8, false, frames, T),
            TRANSCRIBE_OK);
  const Matrix want = streaming_test::reference_encoder(loaded.ms(), audio);
  ASSERT_EQ(T, 10);
  ASSERT_EQ(want.size(), 10u);
  const size_t d = want[0].size();
  for (size_t t = 0; t < want.size(); ++t)
    for (size_t i = 0; i < d; ++i) ASSERT_NEAR(frames[t * d + i], want[t][i], kTolerance) << t << "," << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamingEncoderGraph,
                         ::testing::Values(EncoderCase{"Flash", true, 0}, EncoderCase{"Unfused", false, 0},
                                           EncoderCase{"FlashWidened", true, 16},
                                           EncoderCase{"UnfusedWidened", false, 16}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A plain TEST can share the fixture's name because the parameterised suite is registered under
// its instantiation prefix.
TEST(StreamingEncoderGraph, PartialFramesAreRefused) {
  LoadedStreaming loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  speech_test::LogCapture log;
  // The buffer is longer than the 25 samples passed, so the length alone is what gets refused.
  const std::vector<float> audio(64, 0.1f);
  std::vector<float> frames;
  int32_t T = 0;
  EXPECT_EQ(mss::encode_window(loaded.mss(), loaded.ms(), audio.data(), 25, false, frames, T),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("moonshine_streaming encode_window: invalid n_samples=25 (frame_len=8)"));
  // Padding rounds up to whole frames: 25 samples become 4 frames of 8, while 24 already fill 3
  // and gain nothing.
  EXPECT_EQ(mss::pad_to_frames(audio.data(), 25, 8).size(), 32u);
  EXPECT_EQ(mss::pad_to_frames(audio.data(), 24, 8).size(), 24u);
}

class StreamingAdapterGraph : public ::testing::TestWithParam<bool> {};

TEST_P(StreamingAdapterGraph, MatchesTheReference) {
  TinyStreaming m;
  m.adapter_proj = GetParam();
  LoadedStreaming loaded(m);
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  const size_t d = 40;
  const std::vector<float> frames = speech_test::seeded_floats(7 * d, 9);
  std::vector<float> out;
  // Starting at position 5 makes the 7 frames use table rows 5 to 11, so an adapter that ignored
  // the offset would not match.
  ASSERT_EQ(mss::run_adapter(loaded.mss(), loaded.ms(), frames, 7, 5, false, out), TRANSCRIBE_OK);
  Matrix in(7, std::vector<double>(d));
  for (size_t t = 0; t < 7; ++t)
    for (size_t c = 0; c < d; ++c) in[t][c] = frames[t * d + c];
  const Matrix want = streaming_test::reference_adapter(loaded.ms(), in, 5);
  // The output width is taken from the reference, because a projection may change it from the
  // encoder width.
  ASSERT_EQ(out.size(), 7 * want[0].size());
  for (size_t t = 0; t < 7; ++t)
    for (size_t c = 0; c < want[0].size(); ++c) ASSERT_NEAR(out[t * want[0].size() + c], want[t][c], 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Projection, StreamingAdapterGraph, ::testing::Values(false, true),
                         [](const auto& test_case) {
                           return std::string(test_case.param ? "Projected" : "Plain");
                         });

// The table has 64 positions. Three frames from 61 use rows 61 to 63 and fit; from 62 they would
// need row 64.
TEST(StreamingAdapterGraph, PositionsBeyondTheTableAreRefused) {
  LoadedStreaming loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  const std::vector<float> frames(3 * 40, 0.5f);
  std::vector<float> out;
  EXPECT_EQ(mss::run_adapter(loaded.mss(), loaded.ms(), frames, 3, 61, false, out), TRANSCRIBE_OK);
  EXPECT_EQ(mss::run_adapter(loaded.mss(), loaded.ms(), frames, 3, 62, false, out),
            TRANSCRIBE_ERR_INPUT_TOO_LONG);
}

TEST(StreamingAdapterGraph, WidthsMustAgreeWithoutProjection) {
  mss::MoonshineStreamingHParams hp;
  hp.enc_d_model = 40;
  hp.dec_d_model = 48;
  speech_test::LogCapture log;
  // The last field is no_alloc, so the context holds tensor descriptions without data, which is
  // enough for a graph that is not computed.
  ggml_init_params params{1 << 20, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  // The empty weights carry no projection, so widths 40 and 48 cannot be joined and the builder
  // returns a null graph. The context still belongs to the test, which frees it.
  EXPECT_EQ(mss::build_adapter_graph(ctx, {}, hp, 4).graph, nullptr);
  EXPECT_TRUE(
      log.contains("moonshine_streaming adapter: enc_h (40) != dec_h (48) but adapter_has_proj=false"));
  ggml_free(ctx);
}

}  // namespace

/*
 * Feeds synthetic signals through the converter, the frame resampler and the visualizer, and
 * checks exact sample counts, delay, pitch and level. The resampler's length and pitch tests go
 * through run, which pushes the input in pieces and calls finish once, so the padded last frame is
 * part of the total. The visualizer tests pin transform length and band edges per rate, then count
 * how often levels arrive as samples build up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "src/audio_toolkit/audio/resampler.h"
#include "src/audio_toolkit/audio/visualizer.h"

namespace parlen::audio {
namespace {

std::vector<float> sine(size_t n, double freq, uint32_t rate, float amp = 0.5f) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = amp * static_cast<float>(std::sin(2 * std::numbers::pi * freq * i / rate));
  return out;
}

size_t run(FrameResampler& r, const std::vector<float>& input, size_t piece,
           std::vector<float>* out = nullptr) {
  size_t total = 0;
  auto sink = [&](std::span<const float> frame) {
    EXPECT_EQ(frame.size(), r.frame_length());
    total += frame.size();
    if (out) out->insert(out->end(), frame.begin(), frame.end());
  };
  // The min keeps the last push inside the input: 48000 samples in pieces of 777 end with one of
  // 603. A piece of zero would never advance the loop.
  for (size_t i = 0; i < input.size(); i += piece)
    r.push(std::span<const float>(input).subspan(i, std::min(piece, input.size() - i)), sink);
  r.finish(sink);
  return total;
}

TEST(FftConverter, BlockSizesAndDelay) {
  struct Case {
    uint32_t rate;
    size_t in, out, delay;
  };
  // Blocks must hold whole ratios: 48000:16000 is 3:1, so 1024 grows to 1026 = 3 * 342, while
  // 44100:16000 is 441:160, so it grows to 1323 = 3 * 441 and yields 3 * 160 = 480. The expected
  // delay is half the output block.
  for (const Case c : {Case{48000, 1026, 342, 171}, Case{44100, 1323, 480, 240}}) {
    auto conv = FftConverter::create(c.rate, 16000, 1024);
    ASSERT_TRUE(conv.ok());
    EXPECT_EQ((*conv)->input_block(), c.in) << c.rate;
    EXPECT_EQ((*conv)->output_block(), c.out) << c.rate;
    EXPECT_EQ((*conv)->output_delay(), c.delay) << c.rate;
  }
  EXPECT_FALSE(FftConverter::create(0, 16000, 1024).ok());
}

TEST(FrameResampler, LengthsThroughTheConverter) {
  struct Case {
    uint32_t rate;
    size_t input;
    size_t expected;
  };
  // 48 kHz: 16000 + 171 delay samples, brought up to a multiple of 480 by the padded last frame.
  const Case cases[] = {
      {48000, 48000, 16320}, {16000, 16000, 16320}, {16000, 4800, 4800}, {44100, 44100, 16320}};
  // A frame is 0.03 * 16000 = 480 samples. At 44.1 kHz, 16000 + 240 delay samples round up to 34
  // frames, 16320. Without a converter there is no delay: 16000 still needs 34 frames, but 4800 is
  // exactly 10 and gets no padding.
  for (const auto& c : cases) {
    auto r = FrameResampler::create(c.rate, 16000, 1024, 0.03);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->has_converter(), c.rate != 16000);
    EXPECT_EQ(run(*r, std::vector<float>(c.input, 0.1f), 777), c.expected) << c.rate << " " << c.input;
  }
}

TEST(FrameResampler, KeepsASineAtTheRightPitchAndLevel) {
  auto r = FrameResampler::create(48000, 16000, 1024, 0.03);
  ASSERT_TRUE(r.ok());
  std::vector<float> out;
  run(*r, sine(48000, 1000.0, 48000), 2400, &out);
  // Compare with the ideal 16 kHz sine, shifted by the 171-sample delay, away from the edges.
  double err = 0, ref = 0;
  for (size_t i = 2000; i < 14000; ++i) {
    const double want = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * (double(i) - 171) / 16000);
    err += (out[i] - want) * (out[i] - want);
    ref += want * want;
  }
  // The bound also pins the delay: being one sample off turns a 1 kHz tone by 22.5 degrees at 16
  // kHz, which alone gives a ratio of about 0.15.
  EXPECT_LT(err / ref, 1e-3);
}

TEST(FrameResampler, ResetStartsAFreshRecording) {
  auto r = FrameResampler::create(48000, 16000, 1024, 0.03);
  ASSERT_TRUE(r.ok());
  // 5000 is four blocks of 1026 plus 896, so the reset comes in mid-block. Those 896 samples, if
  // kept, would add about 298 output samples and push the next total past 16320.
  r->push(std::vector<float>(5000, 0.3f), [](std::span<const float>) {});
  r->reset();
  EXPECT_EQ(r->input_count(), 0u);
  EXPECT_EQ(run(*r, std::vector<float>(48000, 0.1f), 1000), 16320u);
}

TEST(FrameResampler, RejectsAZeroFrame) {
  // At 16 kHz this duration is 0.16 of a sample, too short for even one.
  EXPECT_EQ(frame_length_for(0.00001).error(), "frame duration too short");
  EXPECT_EQ(FrameResampler::create(0, 16000, 1024, 0.03).error(), "Failed to create resampler");
}

TEST(AudioVisualizer, TransformLengthAndBands) {
  struct Case {
    uint32_t rate;
    size_t n;
  };
  for (const Case c :
       {Case{8000, 256}, Case{16000, 512}, Case{44100, 1024}, Case{48000, 2048}, Case{96000, 2048}})
    EXPECT_EQ(visualizer_transform_length(c.rate), c.n) << c.rate;
  AudioVisualizer v48(48000);
  // Bins are 48000 / 2048 = 23.4 Hz wide, so bin 17 lies near 398 Hz and bin 170 near 3984 Hz.
  EXPECT_EQ(v48.bands()[0], (std::pair<size_t, size_t>{17, 18}));
  EXPECT_EQ(v48.bands()[15], (std::pair<size_t, size_t>{152, 170}));
  AudioVisualizer v44(44100);
  // At 44100 / 1024 = 43 Hz per bin the lowest bands are narrower than a bin, so two neighbours
  // may share the same pair.
  EXPECT_EQ(v44.bands()[0], (std::pair<size_t, size_t>{9, 10}));
  EXPECT_EQ(v44.bands()[1], (std::pair<size_t, size_t>{9, 10}));
}

TEST(AudioVisualizer, LevelsPerTransform) {
  AudioVisualizer v(16000);
  int calls = 0;
  std::vector<float> last;
  LevelCallback cb = [&](const std::vector<float>& levels) {
    ++calls;
    last = levels;
  };
  v.feed(std::vector<float>(300, 0.0f), &cb);
  EXPECT_EQ(calls, 0);  // fewer than N samples wait
  // 600 samples now cover one transform of 512 but not two, hence a single call.
  v.feed(std::vector<float>(300, 0.0f), &cb);
  ASSERT_EQ(calls, 1);
  ASSERT_EQ(last.size(), 16u);
  for (float l : last) EXPECT_EQ(l, 0.0f);  // silence gives level 0
  v.feed(sine(512, 1000.0, 16000, 0.8f), &cb);
  ASSERT_EQ(calls, 2);
  EXPECT_GT(*std::max_element(last.begin(), last.end()), 0.5f);
  for (float l : last) {
    EXPECT_GE(l, 0.0f);
    EXPECT_LE(l, 1.0f);
  }
}

}  // namespace
}  // namespace parlen::audio

/*
 * Checks the path of microphone audio from device choice to ring buffer, without real hardware.
 * The ring and callback tests call capture_buffer directly on a CaptureTarget, which ties a ring
 * to the control flags that the callback reads and updates, and then drain the ring to see what
 * arrived. The remaining tests put devices into a FakeAudioHost and go through configuration
 * choice, stream opening and device listing. Opening runs in a fixed order, configuration, then
 * build, then start, and the expected error texts show which step failed.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/fake/audio/fake_audio_host.h"
#include "src/audio_toolkit/audio/capture_callback.h"
#include "src/audio_toolkit/audio/devices.h"
#include "src/audio_toolkit/audio/input_stream.h"

namespace parlen::audio {
namespace {

using platform::audio::InputConfig;
using platform::audio::InputConfigRange;
using platform::audio::SampleFormat;
using platform::fake::FakeAudioHost;

// Empties the ring and returns its samples in order. Stored data can run past the end of the
// buffer, so peek gives two pieces. They are copied before release, because release hands the
// slots back for writing.
std::vector<float> drain(CaptureRing& ring) {
  std::vector<float> out;
  auto [a, b] = ring.peek(ring.available());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  ring.release(out.size());
  return out;
}

// Each call makes its own ring and control, so counts and flags start fresh. Leaving channel unset
// asks for the average of the channels; a value is a zero-based channel index.
CaptureTarget target(size_t capacity, uint16_t channels, std::optional<size_t> channel = std::nullopt) {
  return CaptureTarget{std::make_shared<CaptureRing>(capacity), std::make_shared<CaptureControl>(), channels,
                       channel};
}

TEST(CaptureRing, WrapsAndTellsFullFromEmpty) {
  CaptureRing ring(4);
  EXPECT_EQ(ring.free_slots(), 4u);
  ring.push_with(3, [](size_t i) { return float(i); });
  EXPECT_EQ(drain(ring), (std::vector<float>{0, 1, 2}));
  // The first three samples moved the positions to slot 3, so these four go to slots 3, 0, 1 and
  // 2. The ring is then full with its read and write positions at the same slot, which must not
  // look like empty.
  ring.push_with(4, [](size_t i) { return float(10 + i); });
  EXPECT_EQ(ring.free_slots(), 0u);
  EXPECT_EQ(ring.available(), 4u);
  auto [a, b] = ring.peek(4);
  EXPECT_EQ(a.size(), 1u);  // the read wraps: two pieces
  EXPECT_EQ(b.size(), 3u);
  // The peek above consumed nothing, so all four samples are still there.
  EXPECT_EQ(drain(ring), (std::vector<float>{10, 11, 12, 13}));
  EXPECT_EQ(ring.available(), 0u);
}

// Integer samples are scaled by half their range: for u8, 255 becomes (255 - 128) / 128 =
// 0.9921875, and for i16, 16384 / 32768 = 0.5. Floats pass through unclamped, so -2.0 stays. The
// expected values are exact in binary, which is why plain equality works.
TEST(CaptureCallback, ConvertsEachFormat) {
  struct Case {
    const char* name;
    std::function<void(const CaptureTarget&)> deliver;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"u8",
       [](const CaptureTarget& t) {
         uint8_t s[] = {128, 0, 255};
         capture_buffer<uint8_t>(t, s, 3);
       },
       {0.0f, -1.0f, 0.9921875f}},
      {"i8",
       [](const CaptureTarget& t) {
         int8_t s[] = {-128, 64};
         capture_buffer<int8_t>(t, s, 2);
       },
       {-1.0f, 0.5f}},
      {"i16",
       [](const CaptureTarget& t) {
         int16_t s[] = {-32768, 16384};
         capture_buffer<int16_t>(t, s, 2);
       },
       {-1.0f, 0.5f}},
      {"i32",
       [](const CaptureTarget& t) {
         int32_t s[] = {INT32_MIN, 1 << 30};
         capture_buffer<int32_t>(t, s, 2);
       },
       {-1.0f, 0.5f}},
      {"f32",
       [](const CaptureTarget& t) {
         float s[] = {0.25f, -2.0f};
         capture_buffer<float>(t, s, 2);
       },
       {0.25f, -2.0f}},
  };
  for (const auto& c : cases) {
    auto t = target(16, 1);
    c.deliver(t);
    EXPECT_EQ(drain(*t.ring), c.expected) << c.name;
  }
}

TEST(CaptureCallback, StereoAveragesOrTakesTheSelectedChannel) {
  // The count passed is in samples, not frames: 5 samples of stereo are 2 whole frames, and the
  // lone 7 is left out. Each frame is 0.5 and -0.5 after scaling, so the average is 0 and the
  // second channel gives -0.5.
  const int16_t frames[] = {16384, -16384, 16384, -16384, 7};  // a trailing partial frame
  auto averaged = target(16, 2);
  capture_buffer<int16_t>(averaged, frames, 5);
  EXPECT_EQ(drain(*averaged.ring), (std::vector<float>{0.0f, 0.0f}));
  auto second = target(16, 2, 1);
  capture_buffer<int16_t>(second, frames, 5);
  EXPECT_EQ(drain(*second.ring), (std::vector<float>{-0.5f, -0.5f}));
  // Channel 3 does not exist in a stereo frame. The result is the average again, not silence from
  // a missing channel or a read beyond the frame.
  auto out_of_range = target(16, 2, 3);
  capture_buffer<int16_t>(out_of_range, frames, 4);
  EXPECT_EQ(drain(*out_of_range.ring), (std::vector<float>{0.0f, 0.0f}));
}

TEST(CaptureCallback, FullRingDropsAndCounts) {
  auto t = target(100, 1);
  t.ring->push_with(90, [](size_t) { return 0.0f; });
  std::vector<float> buffer(100, 0.5f);
  // 90 of the 100 slots are taken, so 10 samples of this buffer fit and the other 90 are added to
  // dropped_samples.
  capture_buffer<float>(t, buffer.data(), buffer.size());
  EXPECT_EQ(t.ring->available(), 100u);
  EXPECT_EQ(t.control->dropped_samples.load(), 90u);
}

// The buffer that first sees the request is still stored and then acknowledged, so audio captured
// up to the pause is kept. After the acknowledgement the callback leaves the ring alone.
TEST(CaptureCallback, PauseHandshakePushesOnceMoreThenNothing) {
  auto t = target(100, 1);
  std::vector<float> buffer(10, 0.5f);
  t.control->pause_requested = true;
  capture_buffer<float>(t, buffer.data(), buffer.size());
  EXPECT_TRUE(t.control->pause_acknowledged.load());
  EXPECT_EQ(t.ring->available(), 10u);
  t.ring->push_with(90, [](size_t) { return 0.0f; });  // now full: later buffers would drop
  capture_buffer<float>(t, buffer.data(), buffer.size());
  EXPECT_EQ(t.ring->available(), 100u);
  // Had the callback tried to store the second buffer in the full ring, this would be 10. Zero
  // shows that it stops before pushing, so a pause is not counted as lost audio.
  EXPECT_EQ(t.control->dropped_samples.load(), 0u);
}

FakeAudioHost::Device input_device(std::string id, std::string name, std::vector<InputConfigRange> ranges,
                                   uint32_t rate = 48000) {
  FakeAudioHost::Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  // The default is stereo I32, a format the ranges in the tests below either beat or leave out, so
  // a fall back to the default can be recognised in the result.
  d.default_input = InputConfig{rate, 2, SampleFormat::I32, std::nullopt};
  d.input_ranges = std::move(ranges);
  return d;
}

// The format decides first, with F32 before I16 before I32, whatever the channel count or list
// order. Among equal formats the earlier range wins, even with 4 channels against 2. A range
// counts only if it contains the device's default rate: 48000 lies outside 8000 to 16000, so that
// case returns the default configuration.
TEST(ChooseInputConfig, ScoresFormatsAtTheDefaultRate) {
  using R = InputConfigRange;
  struct Case {
    const char* name;
    std::vector<R> ranges;
    SampleFormat expected;
    uint16_t channels;
  };
  const Case cases[] = {
      {"f32 beats i32 listed first",
       {R{8000, 96000, 2, SampleFormat::I32}, R{8000, 96000, 1, SampleFormat::F32}},
       SampleFormat::F32,
       1},
      {"i16 beats i32",
       {R{8000, 96000, 2, SampleFormat::I32}, R{8000, 96000, 2, SampleFormat::I16}},
       SampleFormat::I16,
       2},
      {"first of equals",
       {R{8000, 96000, 4, SampleFormat::F32}, R{8000, 96000, 2, SampleFormat::F32}},
       SampleFormat::F32,
       4},
      {"rate outside every range: default", {R{8000, 16000, 1, SampleFormat::F32}}, SampleFormat::I32, 2},
  };
  for (const auto& c : cases) {
    FakeAudioHost host;
    host.add_device(input_device("d", "Mic", c.ranges));
    auto config = choose_input_config(host, {"d", false});
    // Fatal, because the checks below read through config, which holds no value on failure.
    ASSERT_TRUE(config.ok()) << c.name;
    EXPECT_EQ(config->format, c.expected) << c.name;
    EXPECT_EQ(config->channels, c.channels) << c.name;
    EXPECT_EQ(config->sample_rate, 48000u) << c.name;
  }
}

TEST(OpenInputStream, RingSizeCacheAndUnsupportedFormats) {
  FakeAudioHost host;
  host.add_device(input_device("a", "Mic A", {InputConfigRange{8000, 96000, 1, SampleFormat::F32}}));
  // Its only range is I24, which can be chosen as a configuration but not captured, so the refusal
  // comes from opening the stream.
  host.add_device(input_device("b", "Mic B", {InputConfigRange{8000, 96000, 1, SampleFormat::I24}}, 44100));
  InputConfigCache cache;
  auto failed = std::make_shared<std::atomic<bool>>(false);
  {
    auto opened = open_input_stream(host, {"a", false}, cache, std::nullopt,
                                    std::make_shared<CaptureControl>(), failed);
    ASSERT_TRUE(opened.ok()) << opened.error();
    // Two seconds of audio at the device's default rate: 2 * 48000.
    EXPECT_EQ(opened->ring->capacity(), 96000u);
    EXPECT_EQ(opened->ring->available(), 0u);
  }
  // Read after the first open, whose own queries are thereby left out of the comparison.
  const int queries = host.input_config_queries();
  {
    auto again = open_input_stream(host, {"a", false}, cache, std::nullopt,
                                   std::make_shared<CaptureControl>(), failed);
    ASSERT_TRUE(again.ok());
  }
  EXPECT_EQ(host.input_config_queries(), queries);  // taken from the cache
  auto unsupported =
      open_input_stream(host, {"b", false}, cache, std::nullopt, std::make_shared<CaptureControl>(), failed);
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error(), "Unsupported sample format: I24");

  // Device "c" was never added, so the open below fails while fetching its configuration and never
  // reaches the armed build failure. The open of "a" after it does get that far and reports
  // "boom".
  host.fail_build("boom");
  auto build =
      open_input_stream(host, {"c", false}, cache, std::nullopt, std::make_shared<CaptureControl>(), failed);
  EXPECT_EQ(build.error(), "Failed to fetch preferred config: device not found: c");
  auto build2 =
      open_input_stream(host, {"a", false}, cache, std::nullopt, std::make_shared<CaptureControl>(), failed);
  EXPECT_EQ(build2.error(), "Failed to build input stream: boom");
  // Cleared first, since a build failure would otherwise hide the start failure armed next.
  host.fail_build(std::nullopt);
  host.fail_start("busy");
  auto start =
      open_input_stream(host, {"a", false}, cache, std::nullopt, std::make_shared<CaptureControl>(), failed);
  EXPECT_EQ(start.error(), "Failed to start microphone stream: busy");
}

TEST(OpenInputStream, ErrorCallbackRaisesStreamFailed) {
  auto host = FakeAudioHost::with_microphone();
  InputConfigCache cache;
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto opened = open_input_stream(*host, {"fake-mic", true}, cache, std::nullopt,
                                  std::make_shared<CaptureControl>(), failed);
  ASSERT_TRUE(opened.ok());
  // Raised while opened is still in scope, so the stream and its error callback exist. The
  // callback reports through the shared flag that was passed in at opening.
  host->raise_stream_error("device unplugged");
  EXPECT_TRUE(failed->load());
}

TEST(DeviceListing, NumbersOnlyListedDevicesAndMarksDefaults) {
  FakeAudioHost host;
  FakeAudioHost::Device speakers;
  speakers.id = "out";
  speakers.name = "Speakers";
  speakers.has_output = true;
  // Added first on purpose: if output-only devices took a number, the first microphone would be
  // listed as "1" instead of "0".
  host.add_device(speakers);
  host.add_device(input_device("m1", "USB Mic", {InputConfigRange{8000, 96000, 1, SampleFormat::F32}}));
  FakeAudioHost::Device nameless =
      input_device("m2", "", {InputConfigRange{8000, 96000, 1, SampleFormat::F32}});
  // A missing name differs from an empty one; the missing one is listed as "Unknown".
  nameless.name.reset();
  host.add_device(nameless);
  host.add_device(input_device("m3", "USB Mic", {InputConfigRange{8000, 96000, 1, SampleFormat::F32}}));
  host.set_default_input("m1");
  host.set_default_output("out");

  auto inputs = list_input_devices(host);
  ASSERT_TRUE(inputs.ok());
  ASSERT_EQ(inputs->size(), 3u);
  EXPECT_EQ((*inputs)[0].index, "0");
  EXPECT_EQ((*inputs)[0].name, "USB Mic");
  EXPECT_TRUE((*inputs)[0].is_default);
  EXPECT_EQ((*inputs)[1].name, "Unknown");
  EXPECT_FALSE((*inputs)[1].is_default);
  // Defaults are matched by name, not by id, so m3 is marked although only m1 was set as the
  // default.
  EXPECT_TRUE((*inputs)[2].is_default);  // same name as the default
  EXPECT_EQ((*inputs)[2].index, "2");

  auto outputs = list_output_devices(host);
  ASSERT_TRUE(outputs.ok());
  ASSERT_EQ(outputs->size(), 1u);
  // Outputs are numbered on their own from "0", whatever the inputs got.
  EXPECT_EQ((*outputs)[0].index, "0");
  EXPECT_TRUE((*outputs)[0].is_default);

  host.set_default_input(std::nullopt);
  inputs = list_input_devices(host);
  for (const auto& d : *inputs) EXPECT_FALSE(d.is_default);
  host.fail_devices("no server");
  // A failed enumeration comes back as an error with the host's text unchanged, not as an empty
  // list.
  EXPECT_EQ(list_input_devices(host).error(), "no server");
}

}  // namespace
}  // namespace parlen::audio

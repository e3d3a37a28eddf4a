/*
 * Checks how the tokens of one decoded window become timed text segments, and how timestamp tokens
 * are written out as markers. A fake decoder turns three text ids into letters, so expected texts
 * can be read straight from the token lists. The table runs assemble_window_segments on a window
 * starting at 30000 ms and compares the segments, the token slices behind them and the distance to
 * move on. The other tests cover the helpers for segment text, blank stripping and raw text.
 */
#include "speech/models/whisper/segments.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/comma_decimal_locale.h"

namespace transcribe::whisper {
namespace {

constexpr int32_t kV = 51865;
constexpr int32_t kTs = 50364;
constexpr int32_t A = 10, B = 11, C = 12;

// One step is 20 ms, so in the window starting at 30000 ms T(5) stands for 30100 ms.
int32_t T(int k) {
  return kTs + k;
}

// Text tokens decode to " a", " b", " c"; anything else to "<?>".
std::string fake_decode(const int32_t* ids, int32_t n) {
  std::string out;
  for (int32_t i = 0; i < n; ++i) {
    if (ids[i] >= A && ids[i] <= C) {
      out += ' ';
      out += static_cast<char>('a' + ids[i] - A);
    } else {
      out += "<?>";
    }
  }
  return out;
}

const DecodeFn kDecode = fake_decode;

struct SegmentCase {
  const char* name;
  std::vector<int32_t> tokens;
  std::vector<WindowSegment> segments;
  std::vector<std::vector<int32_t>> slices;
  // Counted in units of 10 ms: the full window is 3000, and an unfinished segment after T(5) gives
  // 10, because 5 steps of 20 ms are 100 ms.
  int32_t seek;
};

bool same(const WindowSegment& a, const WindowSegment& b) {
  return a.t0_ms == b.t0_ms && a.t1_ms == b.t1_ms && a.text == b.text;
}

TEST(WhisperSegments, AssemblyTable) {
  const std::vector<SegmentCase> cases = {
      {"two segments, the last closed by a single timestamp",
       {T(0), A, B, T(5), T(5), C, T(9)},
       {{30000, 30100, "a b"}, {30100, 30180, "c"}},
       {{T(0), A, B, T(5)}, {T(5), C, T(9)}},
       3000},
      {"unfinished last segment: seek back to the closing timestamp",
       {T(0), A, B, T(5), T(5), C},
       {{30000, 30100, "a b"}},
       {{T(0), A, B, T(5), T(5)}},
       10},
      {"only the opening timestamp: the segment spans the window",
       {T(0), A},
       {{30000, 60000, "a"}},
       {{T(0), A}},
       3000},
      {"no pairs, a closing timestamp gives the duration",
       {T(0), A, T(7)},
       {{30000, 30140, "a"}},
       {{T(0), A, T(7)}},
       3000},
      {"nothing decoded", {}, {}, {}, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowSegments out = assemble_window_segments(c.tokens, kDecode, 30000, 3000, true, kTs, kV);
    ASSERT_EQ(out.segments.size(), c.segments.size());
    for (size_t i = 0; i < c.segments.size(); ++i) {
      EXPECT_TRUE(same(out.segments[i], c.segments[i]))
          << out.segments[i].t0_ms << "-" << out.segments[i].t1_ms << " '" << out.segments[i].text << "'";
    }
    EXPECT_EQ(out.segment_tokens, c.slices);
    EXPECT_EQ(out.seek_advance, c.seek);
  }
}

TEST(WhisperSegments, WithoutTimestampsOnlySlicesAreKept) {
  const WindowSegments out =
      assemble_window_segments({T(0), A, B, T(5), T(5), C, T(9)}, kDecode, 0, 3000, false, kTs, kV);
  EXPECT_TRUE(out.segments.empty());
  EXPECT_EQ(out.segment_tokens.size(), 2u);
}

TEST(WhisperSegments, SegmentTextKeepsOnlyTextTokensAndStrips) {
  // Id 50259 lies between the text ids and the timestamps. It has to be dropped before decoding,
  // or fake_decode would put "<?>" into the text.
  EXPECT_EQ(segment_text({T(0), A, 50259, B, T(3)}, 0, 5, kTs, kV, kDecode), "a b");
  EXPECT_EQ(segment_text({T(0), T(3)}, 0, 2, kTs, kV, kDecode), "");
  EXPECT_EQ(strip_ascii_blanks(" \t\nx y\r\n"), "x y");
  // The vertical tab is not among the stripped blanks.
  EXPECT_EQ(strip_ascii_blanks("\vx\v"), "\vx\v");
}

// The markers carry a point under every numeric locale (here German, whose decimal separator
// is a comma), as "%.2f" writes them in the C locale.
TEST(WhisperSegments, TimestampMarkersCarryAPointInEveryLocale) {
  // The expected strings must be written before the German locale is set up below, because
  // snprintf follows the numeric locale and would then write a comma.
  std::vector<std::string> c_locale;
  for (int i = 0; i <= 1500; ++i) {
    char marker[32];
    std::snprintf(marker, sizeof marker, "<|%.2f|>", i * 0.02);
    c_locale.emplace_back(marker);
  }
  parlen_test::CommaDecimalNumbers german;
  if (!german.ok()) GTEST_SKIP() << "de_DE.UTF-8 cannot be built here (Debian's locales package)";
  for (int i = 0; i <= 1500; ++i) EXPECT_EQ(timestamp_marker(i), c_locale[static_cast<size_t>(i)]);
  EXPECT_EQ(render_raw_text(kDecode, {T(0), A, B, T(1)}, kTs), "<|0.00|> a b<|0.02|>");
  EXPECT_EQ(render_raw_text(kDecode, {A, T(1500)}, kTs), " a<|30.00|>");
}

TEST(WhisperSegments, RawTextWithTimestampMarkers) {
  EXPECT_EQ(render_raw_text(kDecode, {T(0), A, B, T(50)}, kTs), "<|0.00|> a b<|1.00|>");
  EXPECT_EQ(render_raw_text(kDecode, {A, T(1500)}, kTs), " a<|30.00|>");
}

}  // namespace
}  // namespace transcribe::whisper

// Where a recording longer than a model's window is cut, and where a piece the model refused is
// cut in two: at the pauses between its words.

#include "src/managers/transcription/long_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace parlen {
namespace {

constexpr size_t kRate = 16000;

// Voiced stretches are a loud 180 Hz vowel-like tone; quiet ones a faint hiss.
std::vector<float> recording(const std::vector<std::pair<bool, double>>& stretches) {
  std::vector<float> out;
  uint32_t seed = 7;
  for (const auto& [voiced, seconds] : stretches) {
    const auto n = static_cast<size_t>(seconds * kRate);
    for (size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(out.size()) / kRate;
      seed = seed * 1664525u + 1013904223u;
      const double hiss = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.002;
      const double tone = 0.4 * std::sin(2 * M_PI * 180 * t) + 0.2 * std::sin(2 * M_PI * 360 * t) +
                          0.1 * std::sin(2 * M_PI * 540 * t);
      out.push_back(static_cast<float>(voiced ? tone + hiss : hiss));
    }
  }
  return out;
}

// Words of 1.2 s with pauses of 0.4 s between them, after half a second of quiet: pauses all
// of one length, as speech at an even pace has.
std::vector<float> even_speech(int words) {
  std::vector<std::pair<bool, double>> stretches{{false, 0.5}};
  for (int i = 0; i < words; ++i) {
    stretches.push_back({true, 1.2});
    stretches.push_back({false, 0.4});
  }
  return recording(stretches);
}

// Seconds into the 1.6 s cycle of even_speech; a pause spans (1.2, 1.6).
double into_cycle(size_t sample) {
  return std::fmod(static_cast<double>(sample) / kRate - 0.5, 1.6);
}

void expect_cover(const std::vector<SamplePiece>& pieces, size_t n, size_t max_samples) {
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.front().begin, 0u);
  EXPECT_EQ(pieces.back().end, n);
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_LT(pieces[i].begin, pieces[i].end);
    EXPECT_LE(pieces[i].end - pieces[i].begin, max_samples);
    if (pieces.size() > 1) {
      EXPECT_GE(pieces[i].end - pieces[i].begin, max_samples / 2);
    }
    if (i > 0) {
      EXPECT_EQ(pieces[i].begin, pieces[i - 1].end);
    }
  }
}

TEST(SplitAtQuietPoints, ARecordingWithinTheWindowIsOnePiece) {
  const std::vector<float> audio = recording({{false, 0.5}, {true, 1.5}});
  for (size_t window : {audio.size(), audio.size() + 1, size_t{0}}) {
    const std::vector<SamplePiece> pieces = split_at_quiet_points(audio, window);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].end, audio.size());
  }
}

TEST(SplitAtQuietPoints, CutsFallInThePausesBetweenWords) {
  // Words of 1.2 s with pauses of 0.4 s; a 2 s window must cut in a pause every time.
  std::vector<std::pair<bool, double>> stretches{{false, 0.5}};
  for (int i = 0; i < 6; ++i) {
    stretches.push_back({true, 1.2});
    stretches.push_back({false, 0.4});
  }
  const std::vector<float> audio = recording(stretches);
  const size_t window = 2 * kRate;
  const std::vector<SamplePiece> pieces = split_at_quiet_points(audio, window);
  expect_cover(pieces, audio.size(), window);
  ASSERT_GE(pieces.size(), 4u);
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    const double cut = static_cast<double>(pieces[i].end) / kRate;
    // Pauses span [0.5 + 1.2 + 1.6 k, 0.5 + 1.6 (k + 1)); the cut sits inside one of them.
    const double into_cycle = std::fmod(cut - 0.5, 1.6);
    EXPECT_GT(into_cycle, 1.2) << "cut at " << cut << " s";
  }
}

TEST(SplitAtQuietPoints, SpeechWithoutPausesIsCutIntoEvenPieces) {
  const std::vector<float> audio = recording({{true, 5.0}});
  const size_t window = 2 * kRate;
  const std::vector<SamplePiece> pieces = split_at_quiet_points(audio, window);
  expect_cover(pieces, audio.size(), window);
  EXPECT_EQ(pieces.size(), 3u);
}

TEST(SplitAtQuietPoints, ABarelyLongerRecordingLeavesNoSlivers) {
  const std::vector<float> audio = recording({{true, 1.0}, {false, 0.2}, {true, 0.8}});
  const size_t window = audio.size() - 10;
  const std::vector<SamplePiece> pieces = split_at_quiet_points(audio, window);
  expect_cover(pieces, audio.size(), window);
  EXPECT_EQ(pieces.size(), 2u);
}

// Where the pauses are alike, a piece runs to the last pause its window holds rather than to
// the first past its half: as few pieces as the window allows.
TEST(SplitAtQuietPoints, AmongLikePausesEachPieceFillsItsWindow) {
  const std::vector<float> audio = even_speech(40);  // 64.5 s
  const size_t window = 10 * kRate;
  const std::vector<SamplePiece> pieces = split_at_quiet_points(audio, window);
  expect_cover(pieces, audio.size(), window);
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_GT(into_cycle(pieces[i].end), 1.2) << "piece " << i;
    EXPECT_GT(pieces[i].end - pieces[i].begin, window - 2 * kRate) << "piece " << i;
  }
  EXPECT_LE(pieces.size(), 8u);
}

// A refused piece is cut in the pause nearest its middle, not at the edges' pauses.
TEST(HalveAtQuietPoint, CutsInAPauseOfThePiecesMiddleHalf) {
  const std::vector<float> audio = recording(
      {{true, 2.0}, {false, 0.1}, {true, 2.0}, {false, 0.4}, {true, 3.0}, {false, 1.0}, {true, 1.0}});
  const size_t begin = kRate;  // the piece [1 s, end): its middle half is [3.125 s, 7.375 s)
  const std::optional<size_t> cut = halve_at_quiet_point(audio, {begin, audio.size()}, 2 * kRate);
  ASSERT_TRUE(cut.has_value());
  const double at = static_cast<double>(*cut) / kRate;
  EXPECT_GT(at, 4.1);
  EXPECT_LT(at, 4.5);
}

// Where the pauses are alike, a refused piece is cut in the pause nearest its middle, not in
// the first its middle half holds: the halves are even, so neither is refused again for being
// most of the whole.
TEST(HalveAtQuietPoint, AmongLikePausesCutsInTheOneNearestTheMiddle) {
  const std::vector<float> audio = even_speech(40);
  for (const SamplePiece piece : {SamplePiece{0, audio.size()}, SamplePiece{3 * kRate, 50 * kRate}}) {
    const std::optional<size_t> cut = halve_at_quiet_point(audio, piece, 2 * kRate);
    ASSERT_TRUE(cut.has_value());
    EXPECT_GT(into_cycle(*cut), 1.2);
    const double middle = static_cast<double>(piece.begin + piece.end) / 2.0 / kRate;
    EXPECT_NEAR(static_cast<double>(*cut) / kRate, middle, 1.0)
        << "piece ending at " << piece.end / kRate << " s";
  }
}

TEST(HalveAtQuietPoint, SpeechWithoutPausesIsCutInItsMiddle) {
  const std::vector<float> audio = recording({{true, 6.0}});
  EXPECT_EQ(halve_at_quiet_point(audio, {0, audio.size()}, 2 * kRate), audio.size() / 2);
}

// Each side keeps at least the smallest piece: the pause nearest an edge is not taken, and a
// piece shorter than two smallest pieces is not cut.
TEST(HalveAtQuietPoint, EachSideKeepsTheSmallestPiece) {
  const std::vector<float> audio = recording({{true, 1.0}, {false, 0.3}, {true, 3.2}});
  const std::optional<size_t> cut = halve_at_quiet_point(audio, {0, audio.size()}, 2 * kRate);
  ASSERT_TRUE(cut.has_value());
  EXPECT_GE(*cut, 2 * kRate);
  EXPECT_LE(*cut, audio.size() - 2 * kRate);
  EXPECT_FALSE(halve_at_quiet_point(audio, {0, 4 * kRate - 1}, 2 * kRate).has_value());
  EXPECT_TRUE(halve_at_quiet_point(audio, {0, 4 * kRate}, 2 * kRate).has_value());
}

}  // namespace
}  // namespace parlen

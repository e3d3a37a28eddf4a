/*
 * Checks that argmax_last returns the index of the highest score, the last one among equals, and
 * treats NaN as a plain sequential scan would. A table of worked rows is held against both the
 * library function and the scalar reference, so the reference is itself pinned before random rows
 * compare the two.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engines/decode/greedy_decode.h"

namespace parlen::onnx {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The transducer rule word for word: each score the choice so far does not beat takes its place.
size_t stated_rule(const std::vector<float>& scores) {
  // The negated comparison below is true for ties and also when either side is NaN. A NaN is
  // therefore taken and then replaced by the next score, whatever that is; an empty row gives 0.
  size_t best = 0;
  for (size_t i = 1; i < scores.size(); ++i)
    if (!(scores[best] > scores[i])) best = i;
  return best;
}

// Rows of 40 scores (past the lanes' width, with a ragged tail) built from a pattern.
std::vector<float> row_with(std::initializer_list<std::pair<size_t, float>> set, float fill = -1.0f) {
  std::vector<float> row(40, fill);
  for (const auto& [i, v] : set) row[i] = v;
  return row;
}

TEST(ArgmaxLast, Cases) {
  // A NaN makes the scan start afresh: with 40 at index 3, NaN at 10 and 4 at 25, the NaN
  // displaces the 40 and 25 wins.
  const struct {
    const char* name;
    std::vector<float> scores;
    size_t want;
  } cases[] = {
      {"empty", {}, 0},
      {"one", {3.0f}, 0},
      {"short, tie goes to the later", {1.0f, 3.0f, 2.0f, 3.0f}, 3},
      {"single maximum", row_with({{17, 5.0f}}), 17},
      {"tie across lanes", row_with({{3, 5.0f}, {30, 5.0f}, {12, 5.0f}}), 30},
      {"tie in one lane", row_with({{2, 5.0f}, {34, 5.0f}}), 34},
      {"maximum in the tail", row_with({{39, 2.0f}}), 39},
      {"maximum first", row_with({{0, 2.0f}}), 0},
      {"all equal", row_with({}), 39},
      {"signed zeros are equal", row_with({{5, 0.0f}, {21, -0.0f}}), 21},
      {"infinity", row_with({{9, kInf}, {10, 1e30f}}), 9},
      {"all minus infinity", row_with({}, -kInf), 39},
      {"NaN then smaller scores", row_with({{20, kNaN}, {5, 9.0f}}), 39},
      {"NaN last", row_with({{39, kNaN}, {5, 9.0f}}), 39},
      {"NaN first", row_with({{0, kNaN}, {1, -5.0f}, {7, 2.0f}}), 7},
      {"after a NaN the next score is taken", row_with({{10, kNaN}, {11, -5.0f}}), 39},
      {"maximum after the NaN", row_with({{10, kNaN}, {25, 4.0f}}), 25},
      {"maximum before the NaN loses", row_with({{10, kNaN}, {3, 40.0f}, {25, 4.0f}}), 25},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(argmax_last(c.scores), c.want) << c.name;
    EXPECT_EQ(stated_rule(c.scores), c.want) << c.name;
  }
}

TEST(ArgmaxLast, AgreesWithTheStatedRuleOnRandomRows) {
  // The fixed seed repeats the same rows on each run with the same library, so a reported trial
  // number can be reproduced.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> level(-3, 3);  // few distinct values: many ties
  std::uniform_int_distribution<size_t> length(0, 100);
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<float> row(length(rng));
    for (float& v : row) v = static_cast<float>(level(rng));
    // The emptiness check has to come first, since length may be 0 and a remainder by zero is
    // undefined.
    if (trial % 7 == 0 && !row.empty()) row[rng() % row.size()] = kNaN;
    ASSERT_EQ(argmax_last(row), stated_rule(row)) << "trial " << trial;
  }
}

}  // namespace
}  // namespace parlen::onnx

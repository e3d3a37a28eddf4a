/*
 * Checks the rules that pick the next token from a row of logits, and the verdict on a finished
 * attempt. The timestamp tests build a full vocabulary row, let apply_timestamp_rules close ids in
 * place and then look at which ids are still finite. The token choice tests use short rows whose
 * probabilities can be worked out by hand. The last groups compare the compression ratio with
 * zlib's own output and run judge_attempt and choose_token on small cases.
 */
#include "speech/models/whisper/token_rules.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

namespace transcribe::whisper {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The multilingual layout of a 51865-token vocabulary.
constexpr int32_t kV = 51865;
constexpr int32_t kEot = 50257;
constexpr int32_t kNoTs = 50363;
constexpr int32_t kTs = 50364;
constexpr int32_t kText = 440;  // any text token

// Text ids below kEot get text_logit and timestamps from kTs on get ts_logit. The special ids
// between them stay at 0 whatever the arguments.
std::vector<float> row_with(float text_logit, float ts_logit) {
  std::vector<float> row(kV, text_logit);
  for (int32_t i = kEot; i < kTs; ++i) row[static_cast<size_t>(i)] = 0.0f;
  for (int32_t i = kTs; i < kV; ++i) row[static_cast<size_t>(i)] = ts_logit;
  return row;
}

// A closed id is one whose logit is no longer finite, so rows must start out finite for this to
// tell anything.
bool open(const std::vector<float>& row, int32_t id) {
  return std::isfinite(row[static_cast<size_t>(id)]);
}

struct TimestampCase {
  const char* name;
  std::vector<int32_t> tokens;
  // With 50, the first token of a window may be a timestamp from kTs to kTs + 50. The table passes
  // -1, which sets no such limit.
  int32_t initial_index;
  // Ranges [from, to) expected fully suppressed, and ids expected open.
  std::vector<std::pair<int32_t, int32_t>> suppressed;
  std::vector<int32_t> open_ids;
};

TEST(WhisperTimestampRules, TableOfTokenHistories) {
  const std::vector<TimestampCase> cases = {
      {"text after a timestamp: no pairing, no going back",
       {kTs + 10, kText},
       -1,
       {{kTs, kTs + 11}, {kNoTs, kNoTs + 1}},
       {kTs + 11, kText, kEot}},
      {"closing timestamp after text: text is over, the same timestamp may open the next",
       {kText, kTs + 10},
       -1,
       {{0, kEot}, {kTs, kTs + 10}},
       {kTs + 10, kTs + 11}},
      {"two timestamps: the next token is text or a special id",
       {kTs + 4, kTs + 10},
       -1,
       {{kTs, kV}},
       {kText, kEot}},
      {"a lone first timestamp counts as a pair", {kTs}, -1, {{kTs, kV}}, {kText, kEot}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text at 10 outweighs the timestamps together, since 1501 logits of 0 add up to ln 1501,
    // about 7.3. Text is therefore closed only by the pairing rules, not by the timestamp mass.
    std::vector<float> row = row_with(10.0f, 0.0f);
    apply_timestamp_rules(row.data(), c.tokens, true, kNoTs, kTs, kV, kEot, c.initial_index);
    for (const auto& [from, to] : c.suppressed) {
      for (int32_t i = from; i < to; ++i) ASSERT_FALSE(open(row, i)) << "id " << i;
    }
    for (int32_t id : c.open_ids) EXPECT_TRUE(open(row, id)) << "id " << id;
  }
}

TEST(WhisperTimestampRules, FirstTokenOfWindowWithInitialLimit) {
  std::vector<float> row = row_with(1.0f, 0.0f);
  // An empty history means the start of the window: text and end of text are closed too, leaving
  // the 51 timestamps with index 0 to 50.
  apply_timestamp_rules(row.data(), {}, true, kNoTs, kTs, kV, kEot, 50);
  int open_count = 0;
  for (int32_t i = 0; i < kV; ++i) {
    if (open(row, i)) {
      ++open_count;
      EXPECT_GE(i, kTs);
      EXPECT_LE(i, kTs + 50);
    }
  }
  EXPECT_EQ(open_count, 51);
}

TEST(WhisperTimestampRules, TimestampMassForcesATimestamp) {
  // 1501 timestamps at 0 outweigh a text token at 5 (ln 1501 > 5).
  std::vector<float> row = row_with(-10.0f, 0.0f);
  row[kText] = 5.0f;
  apply_timestamp_rules(row.data(), {kTs, kText, kText}, true, kNoTs, kTs, kV, kEot, -1);
  EXPECT_FALSE(open(row, kText));
  EXPECT_TRUE(open(row, kTs + 1));

  // The counterpart: 9 is above the 7.3 or so of the timestamps together, so the text token stays
  // open.
  std::vector<float> strong_text = row_with(-10.0f, 0.0f);
  strong_text[kText] = 9.0f;
  apply_timestamp_rules(strong_text.data(), {kTs, kText, kText}, true, kNoTs, kTs, kV, kEot, -1);
  EXPECT_TRUE(open(strong_text, kText));
}

TEST(WhisperTimestampRules, NothingWithoutTimestamps) {
  std::vector<float> row = row_with(1.0f, 0.0f);
  const std::vector<float> before = row;
  // The history and the limit of 50 would both close ids if timestamps were wanted, so an
  // unchanged row shows that the flag alone switches the rules off.
  apply_timestamp_rules(row.data(), {kText, kTs + 3}, false, kNoTs, kTs, kV, kEot, 50);
  EXPECT_EQ(row, before);
}

TEST(WhisperTokenChoice, GreedyTakesFirstMaximumAndItsLogProbability) {
  // Ids 1 and 2 tie and the lower one must win. The log probability still counts both in the sum:
  // 3 - ln(e + 2e^3).
  const std::vector<float> row = {1.0f, 3.0f, 3.0f};
  const auto [token, lp] = greedy_token(row.data(), 3);
  EXPECT_EQ(token, 1);
  EXPECT_FLOAT_EQ(lp, static_cast<float>(3.0 - std::log(std::exp(1.0) + 2.0 * std::exp(3.0))));

  // With a single finite logit the probability is 1 and its logarithm 0.
  const std::vector<float> single = {-kInf, 2.5f, -kInf};
  const auto [t2, lp2] = greedy_token(single.data(), 3);
  EXPECT_EQ(t2, 1);
  EXPECT_FLOAT_EQ(lp2, 0.0f);

  // Comparisons with NaN are false, so a search that took the first entry as its starting maximum
  // would stay stuck on id 0.
  const std::vector<float> with_nan = {std::nanf(""), 1.0f};
  EXPECT_EQ(greedy_token(with_nan.data(), 2).first, 1);
}

TEST(WhisperTokenChoice, SamplingWithFixedSeedIsReproducibleAndFollowsTheDraw) {
  const std::vector<float> row = {0.0f, 1.0f, -kInf, 2.0f, 0.5f};
  const float temperature = 0.5f;
  // Three generators with one seed: a and b must give equal tokens, while draws replays the raw
  // numbers so that the expected token can be worked out here.
  std::mt19937 a(7), b(7), draws(7);
  std::vector<double> scratch_a, scratch_b;
  for (int step = 0; step < 50; ++step) {
    const int32_t ta = sample_token(temperature, row.data(), 5, a, scratch_a);
    const int32_t tb = sample_token(temperature, row.data(), 5, b, scratch_b);
    ASSERT_EQ(ta, tb);
    ASSERT_NE(ta, 2);  // a suppressed id is never drawn

    // u = (r1 + r2 * 2^32) * 2^-64 against the cumulative weights.
    const double r1 = draws();
    const double r2 = draws();
    const double u = (r1 + r2 * 4294967296.0) * std::ldexp(1.0, -64);
    std::vector<double> w;
    double sum = 0.0;
    for (float x : row) {
      // Subtracting the maximum, 2.0, gives the best id weight 1 and keeps the exponentials from
      // overflowing. The weights are e^-4, e^-2, 0, 1 and e^-3, about 1.203 together.
      w.push_back(std::isfinite(x) ? std::exp((x - 2.0) / temperature) : 0.0);
      sum += w.back();
    }
    double cumulative = 0.0;
    // The last id stands in if rounding keeps the running sum from passing the target.
    int32_t expected = 4;
    for (int32_t i = 0; i < 5; ++i) {
      cumulative += w[static_cast<size_t>(i)];
      // The comparison is strict, so an id of weight 0 cannot be hit. For u = 0.5 the target is
      // about 0.60; the running sum is 0.018, 0.154, 0.154 and then 1.154, which picks id 3.
      if (cumulative > sum * u) {
        expected = i;
        break;
      }
    }
    ASSERT_EQ(ta, expected) << "step " << step;
  }
}

TEST(WhisperTokenChoice, SamplingEdgeRows) {
  std::mt19937 rng(1);
  std::vector<double> scratch;
  const std::vector<float> none = {-kInf, -kInf};
  // With every id closed there is no weight to draw from, and the result is id 0.
  EXPECT_EQ(sample_token(1.0f, none.data(), 2, rng, scratch), 0);
}

TEST(WhisperTokenChoice, LogProbabilityScalesLogitsByTemperature) {
  const std::vector<float> row = {0.0f, static_cast<float>(std::log(3.0))};
  // Scaled by 2: [0, 2 ln 3] -> p(1) = 9 / 10.
  EXPECT_NEAR(token_logprob(2.0f, row.data(), 2, 1), std::log(0.9), 1e-6);
  // Temperature 0 leaves the logits unscaled: [0, ln 3] gives p(1) = 3 / 4.
  EXPECT_NEAR(token_logprob(0.0f, row.data(), 2, 1), std::log(0.75), 1e-6);
  // Ids outside the row, here 2 and -1 for a row of two, give minus infinity and are not read.
  EXPECT_EQ(token_logprob(1.0f, row.data(), 2, 2), -kInf);
  EXPECT_EQ(token_logprob(1.0f, row.data(), 2, -1), -kInf);
}

TEST(WhisperTokenChoice, NoSpeechProbability) {
  const std::vector<float> row = {0.0f, 0.0f, 0.0f, 0.0f};
  EXPECT_FLOAT_EQ(nospeech_probability(row.data(), 4, 2), 0.25f);
  // An id just past the row and a row without any finite logit both give 0, not a stray value or
  // NaN.
  EXPECT_EQ(nospeech_probability(row.data(), 4, 4), 0.0f);
  const std::vector<float> none = {-kInf, -kInf};
  EXPECT_EQ(nospeech_probability(none.data(), 2, 0), 0.0f);
}

// Deflates the bytes as a reference for the ratio tests. compressBound gives the largest size the
// output can need, and compress2 then overwrites len with the real one. The level has to match
// that of tokens_compression_ratio, or the sizes differ.
size_t zlib_size(const std::vector<unsigned char>& bytes) {
  uLongf len = compressBound(static_cast<uLong>(bytes.size()));
  std::vector<unsigned char> out(len);
  EXPECT_EQ(
      compress2(out.data(), &len, bytes.data(), static_cast<uLong>(bytes.size()), Z_DEFAULT_COMPRESSION),
      Z_OK);
  return len;
}

TEST(WhisperCompressionRatio, PackedIdsDeflated) {
  EXPECT_EQ(tokens_compression_ratio({}, kV), 0.0f);

  // 256 copies of one id, two bytes each for V = 51865.
  const std::vector<int32_t> repeated(256, 0x1234);
  // The id 0x1234 goes low byte first, so the packed input is 34 12 repeated, 256 * 2 = 512 bytes.
  std::vector<unsigned char> pairs;
  for (int i = 0; i < 256; ++i) {
    pairs.push_back(0x34);
    pairs.push_back(0x12);
  }
  EXPECT_FLOAT_EQ(tokens_compression_ratio(repeated, kV), 512.0f / static_cast<float>(zlib_size(pairs)));
  EXPECT_GT(tokens_compression_ratio(repeated, kV), 2.4f);

  // Three bytes per id from V = 65536 on, lowest byte first.
  const std::vector<int32_t> one = {0x010203};
  EXPECT_FLOAT_EQ(tokens_compression_ratio(one, 65536),
                  3.0f / static_cast<float>(zlib_size({0x03, 0x02, 0x01})));
}

// The same log probability sum of -7.5 over 5 tokens is accepted as silence at a no-speech
// probability of 0.9 and rejected at 0.1. Repetitive output is rejected however confident it is,
// and so is an attempt with nothing counted.
TEST(WhisperFallback, Decisions) {
  struct Case {
    const char* name;
    double sum;
    int32_t count;
    float nospeech;
    bool repetitive;
    bool silent;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"confident text", -0.5, 5, 0.1f, false, false, true},
      {"silent window", -7.5, 5, 0.9f, false, true, true},
      {"unsure but speech", -7.5, 5, 0.1f, false, false, false},
      {"repetitive output", -0.5, 5, 0.1f, true, false, false},
      {"nothing counted", 0.0, 0, 0.1f, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttemptTokens attempt;
    attempt.logprob_sum = c.sum;
    attempt.logprob_count = c.count;
    attempt.completed = true;
    attempt.tokens =
        c.repetitive ? std::vector<int32_t>(200, kText) : std::vector<int32_t>{kTs, 1, 2, 3, kTs + 9};
    const FallbackDecision d = judge_attempt(attempt, kEot, kV, c.nospeech, FallbackThresholds{});
    EXPECT_EQ(d.silent, c.silent);
    EXPECT_EQ(d.accepted, c.accepted);
  }
}

TEST(WhisperTokenChoice, ChooseAppliesSuppressionListsAndCountsLogProbability) {
  const std::vector<int32_t> suppress = {5};
  const std::vector<int32_t> begin_suppress = {3};
  TokenChoiceRules rules;
  rules.suppress = &suppress;
  rules.begin_suppress = &begin_suppress;
  rules.want_ts = false;
  rules.ids = TokenIds{10, 8, 9, 8};  // tiny layout: eot 8, no timestamps
  AttemptTokens attempt;
  std::mt19937 rng(1);
  std::vector<double> scratch;

  std::vector<float> first = {0, 0, 0, 9, 0, 9, 1, 0, 0, 0};
  // At the start both lists apply: ids 3 and 5, with logit 9, are closed, so id 6 wins with logit
  // 1.
  EXPECT_EQ(choose_token(first.data(), rules, true, 0.0f, attempt, rng, scratch), 6);
  std::vector<float> second = {0, 0, 0, 9, 0, 9, 1, 0, 0, 0};
  // Later in the text only the general list applies, so id 3 may win while id 5 stays closed.
  EXPECT_EQ(choose_token(second.data(), rules, false, 0.0f, attempt, rng, scratch), 3);
  EXPECT_EQ(attempt.logprob_count, 2);
  // choose_token adds to the sum and the count but leaves appending the token to its caller.
  EXPECT_TRUE(attempt.tokens.empty());
  EXPECT_LT(attempt.logprob_sum, 0.0);
}

}  // namespace
}  // namespace transcribe::whisper

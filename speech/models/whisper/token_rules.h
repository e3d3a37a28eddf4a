// Host-side token decisions of the whisper decoder: suppression, timestamp rules,
// greedy choice and temperature sampling, the probabilities that feed the fallback
// decision, and the compression ratio of a decoded window.
//
// Everything here works on one logit row of V float32 values and on the token list of
// one decoding attempt; the graphs only produce raw logits.
#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace transcribe::whisper {

// Ids above this fixed bound are special or timestamp tokens in every whisper vocabulary.
inline constexpr uint32_t kLastTextTokenId = 50256;

// Token ids that define the decoding rules of one request.
struct TokenIds {
  int32_t vocab_size = 0;      // V
  int32_t eot = 50257;         // end of transcript
  int32_t ts_begin = 0;        // first timestamp id; ts_begin + k means k * 20 ms
  int32_t no_timestamps = -1;  // ts_begin - 1
};

inline bool is_timestamp_token(int32_t id, int32_t ts_begin, int32_t vocab_size) {
  return id >= ts_begin && id < vocab_size;
}

// Text tokens are those at or below kLastTextTokenId; negative ids compare as large
// unsigned values and so never count.
inline bool is_text_token(int32_t id, int32_t ts_begin, int32_t vocab_size) {
  return static_cast<uint32_t>(id) <= kLastTextTokenId && !is_timestamp_token(id, ts_begin, vocab_size);
}

// The running lists of one decoding attempt.
struct AttemptTokens {
  std::vector<int32_t> tokens;       // every chosen token except the final eot
  std::vector<int32_t> text_tokens;  // the text tokens among them
  double logprob_sum = 0.0;          // eot included when it was chosen
  int32_t logprob_count = 0;
  bool completed = false;  // ended by choosing eot

  void clear() {
    tokens.clear();
    text_tokens.clear();
    logprob_sum = 0.0;
    logprob_count = 0;
    completed = false;
  }
};

void push_decoded_token(AttemptTokens& attempt, int32_t token, int32_t ts_begin, int32_t vocab_size);

// Sets the logit of every listed id inside [0, V) to minus infinity.
void suppress_tokens(float* logits, int32_t vocab_size, const std::vector<int32_t>& ids);

// Timestamp pairing, monotonic timestamps, the first-token rules and the timestamp-mass
// rule. Does nothing when timestamps are not wanted. initial_ts_index < 0: no limit on
// the first timestamp.
void apply_timestamp_rules(float* logits, const std::vector<int32_t>& tokens, bool want_ts,
                           int32_t no_timestamps_id, int32_t ts_begin, int32_t vocab_size, int32_t eot,
                           int32_t initial_ts_index);

// Index of the largest value (first one on ties, NaN never wins) and its log-probability.
std::pair<int32_t, float> greedy_token(const float* logits, int32_t n);

// Draws one id with weights exp((x - max) / temperature); temperature must be above 0.
// scratch is grown to n once and reused across steps.
int32_t sample_token(float temperature, const float* logits, int32_t n, std::mt19937& rng,
                     std::vector<double>& scratch);

// Log-probability of token under the row scaled by temperature (multiplied, not divided;
// temperature <= 0 counts as 1).
float token_logprob(float temperature, const float* logits, int32_t n, int32_t token);

// Probability of the no-speech id under the softmax of the raw row; 0 when undefined.
float nospeech_probability(const float* logits, int32_t n, int32_t nospeech_id);

// Ratio of the token list's packed byte size to its deflated (zlib format, default
// level) size; a high ratio marks repetitive output.
float tokens_compression_ratio(const std::vector<int32_t>& tokens, int32_t vocab_size);

// Thresholds of the temperature fallback.
struct FallbackThresholds {
  float compression_ratio_limit = 2.4f;
  float avg_logprob_limit = -1.0f;
  float nospeech_prob_limit = 0.6f;
};

struct FallbackDecision {
  float compression_ratio = 0.0f;
  float avg_logprob = 0.0f;
  bool silent = false;    // accepted, and the window is dropped
  bool accepted = false;  // no further temperature is tried
};

FallbackDecision judge_attempt(const AttemptTokens& attempt, int32_t eot, int32_t vocab_size,
                               float nospeech_prob, const FallbackThresholds& limits);

// Host time spent in the parts of one token choice (microseconds and call counts).
struct PerfPair {
  int64_t us = 0;
  int32_t count = 0;
  void add(int64_t elapsed_us) {
    us += elapsed_us;
    ++count;
  }
};

struct ChoicePerf {
  PerfPair suppress;
  PerfPair timestamps;
  PerfPair sample;
  PerfPair logprob;
};

// The log-probability a choice adds to its attempt, left to be computed apart from the choice
// (its pass over the vocabulary can run while the next step computes): the row as the choice
// left it, the token and the temperature.
struct PendingLogprob {
  const float* logits = nullptr;
  int32_t n = 0;
  int32_t token = 0;
  float temperature = 0.0f;
};

// The log-probability choose_token would have added for this choice.
float pending_logprob(const PendingLogprob& pending);

// Everything one token choice needs besides the row.
struct TokenChoiceRules {
  const std::vector<int32_t>* suppress = nullptr;        // every step
  const std::vector<int32_t>* begin_suppress = nullptr;  // first token of an attempt only
  bool want_ts = false;
  TokenIds ids;
  int32_t initial_ts_index = -1;
};

// Applies suppression and timestamp rules to the row in place, chooses the next token
// (greedy at temperature <= 0, else sampled) and adds its log-probability to the
// attempt's sum and count. The caller appends the token (or ends the attempt on eot).
// With `later`, the log-probability is neither computed nor added: `later` describes it, and
// the caller adds pending_logprob(*later) to the sum and count, in the order of the choices,
// while the row stays as it is.
int32_t choose_token(float* logits, const TokenChoiceRules& rules, bool first, float temperature,
                     AttemptTokens& attempt, std::mt19937& rng, std::vector<double>& scratch,
                     ChoicePerf* perf = nullptr, PendingLogprob* later = nullptr);

}  // namespace transcribe::whisper

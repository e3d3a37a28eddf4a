/*
 * Turns one row of raw logits into the next token and judges a finished attempt. A step runs in a
 * fixed order: suppression lists, timestamp rules, the choice, then its log-probability. The rules
 * forbid a token by writing minus infinity into the caller's row, so later stages see what earlier
 * ones removed. An attempt carries the token history that the timestamp rules read and the sum and
 * count that judge_attempt averages. The row must therefore stay unchanged between a choice and a
 * log-probability computed later.
 */
#include "speech/models/whisper/token_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <zlib.h>

#include "ggml.h"
#include "speech/models/whisper/logit_passes.h"

namespace transcribe::whisper {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The bounds are clamped to the row, so callers may pass ends beyond it, and an inverted range
// writes nothing. They are 64-bit so that sums on token ids cannot overflow on the way in.
void suppress_range(float* logits, int32_t vocab_size, int64_t from, int64_t to) {
  from = std::max<int64_t>(from, 0);
  to = std::min<int64_t>(to, vocab_size);
  for (int64_t i = from; i < to; ++i) logits[i] = kNegInf;
}

// m + log of the sum of exp(scale * x - m) over the finite values of [from, to), m being
// their maximum; -inf when the sum is not positive.
double log_sum_exp_from(const float* logits, int64_t from, int64_t to, double scale, double m) {
  const double sum = exp_sum(logits, from, to, scale, m);
  // Written as a negated test so that a NaN sum is caught as well as a zero one.
  if (!(sum > 0.0)) return -std::numeric_limits<double>::infinity();
  return m + std::log(sum);
}

// log sum exp over the finite values of [from, to); -inf when there is none. The largest
// finite product with the (positive) scale is the product of the largest finite value.
double log_sum_exp_finite(const float* logits, int64_t from, int64_t to, double scale = 1.0) {
  const double m = scale * static_cast<double>(max_finite_value(logits, from, to));
  if (!std::isfinite(m)) return -std::numeric_limits<double>::infinity();
  return log_sum_exp_from(logits, from, to, scale, m);
}

}  // namespace

void push_decoded_token(AttemptTokens& attempt, int32_t token, int32_t ts_begin, int32_t vocab_size) {
  // The full list drives the timestamp rules and the compression ratio, so timestamps and special
  // tokens must go into it too; only the second list is filtered.
  attempt.tokens.push_back(token);
  if (is_text_token(token, ts_begin, vocab_size)) attempt.text_tokens.push_back(token);
}

void suppress_tokens(float* logits, int32_t vocab_size, const std::vector<int32_t>& ids) {
  for (int32_t id : ids) {
    if (id >= 0 && id < vocab_size) logits[id] = kNegInf;
  }
}

void apply_timestamp_rules(float* logits, const std::vector<int32_t>& tokens, bool want_ts,
                           int32_t no_timestamps_id, int32_t ts_begin, int32_t vocab_size, int32_t eot,
                           int32_t initial_ts_index) {
  if (!want_ts) return;
  const int32_t V = vocab_size;
  if (no_timestamps_id >= 0 && no_timestamps_id < V) logits[no_timestamps_id] = kNegInf;

  const size_t n = tokens.size();
  const bool last_ts = n > 0 && is_timestamp_token(tokens[n - 1], ts_begin, V);
  // With fewer than two tokens the missing one counts as a timestamp. A lone opening timestamp is
  // thus treated like a completed pair, and text has to follow it.
  const bool pen_ts = n < 2 || is_timestamp_token(tokens[n - 2], ts_begin, V);

  // Timestamps come in pairs: after a closing timestamp the next token is text or the
  // next segment's opening timestamp.
  if (last_ts) {
    // After two timestamps in a row every timestamp is masked. After text and then one timestamp,
    // only the ids below eot go, which leaves eot and the timestamps.
    if (pen_ts) {
      suppress_range(logits, V, ts_begin, V);
    } else {
      suppress_range(logits, V, 0, std::min(eot, V));
    }
  }

  // Timestamps never move backwards, and a segment never has zero length.
  for (size_t i = n; i-- > 0;) {
    const int32_t t = tokens[i];
    if (!is_timestamp_token(t, ts_begin, V)) continue;
    // The latest timestamp sets the floor. With ts_begin 50364 and history [text, 50414], the
    // limit is 50414, so the next segment may open at that same time. Once text follows 50414 the
    // limit is 50415, and the closing timestamp must be later.
    const int64_t limit = (last_ts && !pen_ts) ? t : int64_t{t} + 1;
    suppress_range(logits, V, ts_begin, std::min<int64_t>(limit, V));
    break;
  }

  if (n == 0) {
    // A window opens with a timestamp, no later than the initial-timestamp limit.
    suppress_range(logits, V, 0, ts_begin);
    // An index of 50 keeps ts_begin up to ts_begin + 50, which is 1.0 s at 20 ms each, and masks
    // from ts_begin + 51 on.
    if (initial_ts_index >= 0 && int64_t{ts_begin} + initial_ts_index + 1 < V) {
      suppress_range(logits, V, int64_t{ts_begin} + initial_ts_index + 1, V);
    }
  }

  // When the timestamps together are more likely than any single text token, the next
  // token must be a timestamp. Both sides share the softmax normaliser, so raw logits
  // compare the same way as log-probabilities.
  if (ts_begin < V) {
    const int64_t from = std::max<int32_t>(ts_begin, 0);
    // This must run after the masks above, since only the timestamps still allowed may count. When
    // all are masked the sum is minus infinity and the text stays.
    const double lse = log_sum_exp_finite(logits, from, V);
    if (ts_begin >= 1) {
      const float max_text = max_value(logits, 0, std::min(ts_begin, V));
      // For example, two timestamps at 1.0 each give 1.0 + ln 2 = 1.69, which beats a best text
      // logit of 1.5 although neither does alone.
      if (lse > static_cast<double>(max_text)) suppress_range(logits, V, 0, ts_begin);
    }
  }
}

namespace {

// Log-probability of the row's first maximum `best`.
float greedy_logprob(const float* logits, int32_t n, int32_t best) {
  // A finite first maximum is the largest finite value, so its pass serves the sum too.
  const double lse = std::isfinite(logits[best]) ? log_sum_exp_from(logits, 0, n, 1.0, logits[best])
                                                 : log_sum_exp_finite(logits, 0, n);
  // Without a finite value the subtraction below could be infinity minus infinity, which is NaN.
  if (!std::isfinite(lse)) return kNegInf;
  return static_cast<float>(static_cast<double>(logits[best]) - lse);
}

}  // namespace

std::pair<int32_t, float> greedy_token(const float* logits, int32_t n) {
  if (n < 1) return {0, kNegInf};
  const int32_t best = first_max_index(logits, n);
  return {best, greedy_logprob(logits, n, best)};
}

// Takes the same branch on temperature as choose_token, so the value matches the immediate path.
// The record holds only a pointer, so the row must still exist here.
float pending_logprob(const PendingLogprob& p) {
  if (p.temperature <= 0.0f) return p.n < 1 ? kNegInf : greedy_logprob(p.logits, p.n, p.token);
  return token_logprob(p.temperature, p.logits, p.n, p.token);
}

// Walks the running total of the weights until it passes a random share of their sum. Rows that
// leave early, here or at the sum check, draw nothing from the generator, so its sequence does not
// advance.
int32_t sample_token(float temperature, const float* logits, int32_t n, std::mt19937& rng,
                     std::vector<double>& scratch) {
  const float c = max_finite_value(logits, 0, n);
  if (!std::isfinite(c)) return 0;
  if (scratch.size() < static_cast<size_t>(n)) scratch.resize(static_cast<size_t>(n));
  const double sum = exp_weights(logits, n, c, static_cast<double>(temperature), scratch.data());
  if (!(sum > 0.0)) return first_max_index(logits, n);

  // Two 32-bit draws form one 64-bit fraction, the second being the high half: r1 = 0 and r2 =
  // 2^31 give 0.5. The draws are separate statements because their order decides the result for a
  // given seed.
  const double r1 = static_cast<double>(rng());
  const double r2 = static_cast<double>(rng());
  const double u = (r1 + r2 * 4294967296.0) * 0x1p-64;
  const double target = sum * u;
  double cumulative = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    cumulative += scratch[static_cast<size_t>(i)];
    // With weights 1 and 3 and u = 0.5 the target is 2, and the totals 1 and 4 select id 1. The
    // strict comparison means an entry of weight zero is never the one that crosses the target.
    if (cumulative > target) return i;
  }
  return n - 1;
}

float token_logprob(float temperature, const float* logits, int32_t n, int32_t token) {
  if (token < 0 || token >= n) return kNegInf;
  const double s = temperature > 0.0f ? static_cast<double>(temperature) : 1.0;
  const double lse = log_sum_exp_finite(logits, 0, n, s);
  if (!std::isfinite(lse)) return kNegInf;
  // At temperature 0.5, logits 2 and 0 become 1 and 0, so the first token gets 1 - log(e + 1),
  // about -0.31.
  return static_cast<float>(s * logits[token] - lse);
}

float nospeech_probability(const float* logits, int32_t n, int32_t nospeech_id) {
  if (nospeech_id < 0 || nospeech_id >= n) return 0.0f;
  const float c = max_finite_value(logits, 0, n);
  if (!std::isfinite(c)) return 0.0f;
  const double sum = exp_sum(logits, 0, n, 1.0, c);
  if (!(sum > 0.0)) return 0.0f;
  // Subtracting the row's maximum keeps the exponent at or below zero for finite logits, so exp
  // cannot overflow; the same shift in the sum cancels out. An id already masked to minus infinity
  // would yield 0.
  return static_cast<float>(std::exp(static_cast<double>(logits[nospeech_id]) - c) / sum);
}

float tokens_compression_ratio(const std::vector<int32_t>& tokens, int32_t vocab_size) {
  if (tokens.empty()) return 0.0f;
  // Every id takes the same number of bytes, derived from the vocabulary size: 51865 gives log2 of
  // about 15.7, divided by 8 and floored 1, plus 1, so 2 bytes.
  const size_t width =
      vocab_size < 2 ? 1
                     : static_cast<size_t>(std::floor(std::log2(static_cast<double>(vocab_size)) / 8.0)) + 1;
  std::vector<unsigned char> packed(tokens.size() * width);
  size_t at = 0;
  for (int32_t id : tokens) {
    const uint32_t v = static_cast<uint32_t>(id);
    // The lowest byte goes first: 50257 is 0xC451 and is stored as 51 C4 at width 2.
    for (size_t b = 0; b < width; ++b)
      packed[at++] = b < 4 ? static_cast<unsigned char>((v >> (8 * b)) & 0xFF) : 0;
  }
  // out_len is the buffer's capacity on entry and the compressed size on return; the bound is
  // large enough for the worst case.
  uLongf out_len = compressBound(static_cast<uLong>(packed.size()));
  std::vector<unsigned char> out(out_len);
  if (compress2(out.data(), &out_len, packed.data(), static_cast<uLong>(packed.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK ||
      out_len == 0) {
    return 0.0f;
  }
  return static_cast<float>(static_cast<double>(packed.size()) / static_cast<double>(out_len));
}

FallbackDecision judge_attempt(const AttemptTokens& attempt, int32_t eot, int32_t vocab_size,
                               float nospeech_prob, const FallbackThresholds& limits) {
  FallbackDecision d;
  // Works on a copy, so that eot counts towards the ratio without entering the attempt's own list.
  std::vector<int32_t> ratio_tokens = attempt.tokens;
  if (attempt.completed) ratio_tokens.push_back(eot);
  d.compression_ratio = tokens_compression_ratio(ratio_tokens, vocab_size);
  d.avg_logprob =
      attempt.logprob_count >= 1 ? static_cast<float>(attempt.logprob_sum / attempt.logprob_count) : kNegInf;
  // With the default limits, an average of -1.2 and a no-speech probability of 0.7 is silent and
  // accepted whatever its ratio. The same average at 0.3 is rejected, and so is an average of -0.5
  // with a ratio of 3.0.
  d.silent = d.avg_logprob < limits.avg_logprob_limit && nospeech_prob > limits.nospeech_prob_limit;
  d.accepted = d.silent || (d.avg_logprob >= limits.avg_logprob_limit &&
                            d.compression_ratio <= limits.compression_ratio_limit);
  return d;
}

int32_t choose_token(float* logits, const TokenChoiceRules& rules, bool first, float temperature,
                     AttemptTokens& attempt, std::mt19937& rng, std::vector<double>& scratch,
                     ChoicePerf* perf, PendingLogprob* later) {
  const int32_t V = rules.ids.vocab_size;
  int64_t t0 = ggml_time_us();
  if (rules.suppress) suppress_tokens(logits, V, *rules.suppress);
  if (first && rules.begin_suppress) suppress_tokens(logits, V, *rules.begin_suppress);
  int64_t t1 = ggml_time_us();
  if (perf) perf->suppress.add(t1 - t0);

  // attempt.tokens must hold only the earlier tokens here; the one being chosen is appended by the
  // caller afterwards.
  apply_timestamp_rules(logits, attempt.tokens, rules.want_ts, rules.ids.no_timestamps, rules.ids.ts_begin, V,
                        rules.ids.eot, rules.initial_ts_index);
  // t0 and t1 take turns: each reading closes one phase and opens the next.
  t0 = ggml_time_us();
  if (perf) perf->timestamps.add(t0 - t1);

  int32_t token = 0;
  float logprob = 0.0f;
  if (later != nullptr) {
    token = temperature <= 0.0f ? (V < 1 ? 0 : first_max_index(logits, V))
                                : sample_token(temperature, logits, V, rng, scratch);
    if (perf) perf->sample.add(ggml_time_us() - t0);
    *later = PendingLogprob{logits, V, token, temperature};
    return token;
  }
  if (temperature <= 0.0f) {
    const auto [id, lp] = greedy_token(logits, V);
    token = id;
    logprob = lp;
    t1 = ggml_time_us();
    if (perf) perf->sample.add(t1 - t0);
  } else {
    token = sample_token(temperature, logits, V, rng, scratch);
    t1 = ggml_time_us();
    if (perf) perf->sample.add(t1 - t0);
    logprob = token_logprob(temperature, logits, V, token);
    t0 = ggml_time_us();
    if (perf) perf->logprob.add(t0 - t1);
  }

  // Sum and count move together, so the average stays per choice. One log-probability of minus
  // infinity pulls the whole average down to minus infinity.
  attempt.logprob_sum += static_cast<double>(logprob);
  attempt.logprob_count += 1;
  return token;
}

}  // namespace transcribe::whisper

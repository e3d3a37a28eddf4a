#include "engines/decode/greedy_decode.h"

#include <algorithm>
#include <limits>
#include <string>

#include "engines/onnx_runtime/onnx_log.h"

namespace parlen::onnx {

size_t argmax_first(std::span<const float> scores) {
  size_t best = 0;
  float best_score = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] > best_score) {
      best_score = scores[i];
      best = i;
    }
  }
  return best;
}

namespace {

// The rule as stated: each score that the choice so far does not beat takes its place.
size_t argmax_last_in_order(std::span<const float> scores) {
  size_t best = 0;
  for (size_t i = 1; i < scores.size(); ++i)
    if (!(scores[best] > scores[i])) best = i;
  return best;
}

}  // namespace

size_t argmax_last(std::span<const float> scores) {
  // Without NaNs the rule picks the last index of the maximum. Each lane keeps the last index of
  // its own maximum, which breaks the one long chain of dependent comparisons into eight; the
  // rare row with a NaN takes the rule as stated.
  constexpr size_t kLanes = 8;
  const size_t n = scores.size();
  if (n < 2 * kLanes) return argmax_last_in_order(scores);
  float value[kLanes];
  size_t index[kLanes];
  size_t nans = 0;
  for (size_t l = 0; l < kLanes; ++l) {
    value[l] = scores[l];
    index[l] = l;
    nans += scores[l] != scores[l];
  }
  for (size_t i = kLanes; i < n; i += kLanes) {
    const size_t lanes = std::min(kLanes, n - i);
    for (size_t l = 0; l < lanes; ++l) {
      const float v = scores[i + l];
      nans += v != v;
      if (v >= value[l]) {
        value[l] = v;
        index[l] = i + l;
      }
    }
  }
  if (nans > 0) return argmax_last_in_order(scores);
  float top = value[0];
  for (const float v : value) top = std::max(top, v);
  size_t best = 0;
  for (size_t l = 0; l < kLanes; ++l)
    if (value[l] == top) best = std::max(best, index[l]);
  return best;
}

std::vector<TimedToken> ctc_greedy_decode(std::span<const float> scores, size_t frames, size_t vocabulary,
                                          size_t length, uint64_t blank) {
  std::vector<TimedToken> tokens;
  if (vocabulary == 0) return tokens;
  length = std::min({length, frames, scores.size() / vocabulary});
  std::optional<uint64_t> previous;
  for (size_t t = 0; t < length; ++t) {
    const uint64_t best = argmax_first(scores.subspan(t * vocabulary, vocabulary));
    if (best != blank && best != previous) tokens.push_back({best, static_cast<int32_t>(t)});
    previous = best;
  }
  return tokens;
}

GreedyStep greedy_repeat_guard_step(GreedyRepeatGuard& state, std::span<const float> logits) {
  const uint64_t token = argmax_first(logits);
  if (token == state.end_id) return {false, token};
  if (state.last == token) {
    ++state.count;
    if (state.count > state.limit) {
      log(LogLevel::Warn, "parlen_engines::decode::greedy",
          "Greedy decode: token " + std::to_string(token) + " repeated " + std::to_string(state.count) +
              " consecutive times, stopping");
      return {false, token};
    }
    return {true, token};
  }
  state.last = token;
  state.count = 1;
  return {true, token};
}

}  // namespace parlen::onnx

#pragma once
// The two greedy decoders: CTC over per-frame scores, and the step of an autoregressive
// decode with its end-of-text stop and repeat limit.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace parlen::onnx {

// One emitted token and the output frame it was emitted at.
struct TimedToken {
  uint64_t id = 0;
  int32_t frame = 0;
  bool operator==(const TimedToken&) const = default;
};

// Index of the largest score, the first on ties; NaN never wins (0 when nothing beats -inf).
size_t argmax_first(std::span<const float> scores);

// Index of the largest score, the last on ties; a NaN on either side of a comparison moves the
// choice on (0 for an empty row). The transducer decoders' rule, run hundreds of times a
// second over a vocabulary of thousands, so it is worked out over independent lanes.
size_t argmax_last(std::span<const float> scores);

// `scores` holds `frames` rows of `vocabulary` values (the first utterance of a batch);
// decodes the first `length` rows (clamped to `frames`).
std::vector<TimedToken> ctc_greedy_decode(std::span<const float> scores, size_t frames, size_t vocabulary,
                                          size_t length, uint64_t blank);

struct GreedyRepeatGuard {
  uint64_t end_id = 0;
  uint32_t limit = 8;
  std::optional<uint64_t> last;
  uint32_t count = 0;
};

struct GreedyStep {
  bool proceed = false;  // false: stop, and the token is not emitted
  uint64_t token = 0;
};

GreedyStep greedy_repeat_guard_step(GreedyRepeatGuard& state, std::span<const float> logits);

}  // namespace parlen::onnx

/*
 * Picks each frame's best id and emits it where a new non-blank run starts.
 */
#include "speech/core/ctc_greedy.h"

#include <cstddef>

namespace transcribe {

int32_t ctc_frame_argmax(const float* values, int32_t n) {
  if (values == nullptr || n < 2) return 0;
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i) {
    if (values[i] > values[best]) best = i;
  }
  return best;
}

std::vector<CtcEmission> ctc_greedy_collapse(const float* scores, int32_t frames, int32_t vocab,
                                             int32_t blank) {
  std::vector<CtcEmission> out;
  if (scores == nullptr || frames < 1 || vocab < 1) return out;
  int32_t previous = -1;
  for (int32_t f = 0; f < frames; ++f) {
    const int32_t best =
        ctc_frame_argmax(scores + static_cast<size_t>(f) * static_cast<size_t>(vocab), vocab);
    if (best != previous && best != blank) out.push_back({best, f});
    // Blanks are remembered too, which is what splits two runs: best ids 5, 5, blank, 5 emit 5 at
    // frames 0 and 3.
    previous = best;
  }
  return out;
}

}  // namespace transcribe

// A plain double-precision reference, written with loops from the model's definition, of
// the canary_qwen decoder (RMS norms, grouped-query attention with per-head q/k norms and
// split-half rotary embedding, SwiGLU, tied head), to check the ggml graphs against.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/models/canary_qwen/hparams.h"
#include "speech/models/canary_qwen/weights.h"

namespace canary_qwen_test {

using Rows = std::vector<double>;  // row-major: rows of `width` values

// Logits (V values) of the last of the T input rows (H values each) at positions 0 … T−1.
std::vector<double> reference_last_logits(const transcribe::canary_qwen::CanaryQwenWeights& w,
                                          const transcribe::canary_qwen::CanaryQwenHParams& hp,
                                          const Rows& x);

// Token-embedding rows of `ids`.
Rows reference_embeddings(const transcribe::canary_qwen::CanaryQwenWeights& w, int64_t H,
                          const std::vector<int32_t>& ids);

}  // namespace canary_qwen_test

// The host side of a decoder's one-token step after a prompt: the token, its position and
// cache row, and the attention mask over the cache, closed at first and opened up to each
// step's position (all of the prompt with it at the first step). For the step graphs that
// name their inputs input_id, position, kv_idx and mask and their choice argmax.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe {

class StepFeed {
 public:
  // A cache of `n_kv` positions after a prompt of `prompt_rows`.
  StepFeed(int32_t n_kv, int32_t prompt_rows)
      : mask_(static_cast<size_t>(std::max(n_kv, 0)), ggml_fp32_to_fp16(-INFINITY)),
        prompt_rows_(prompt_rows) {}

  // Uploads the inputs of the step at position `p` (the first is `prompt_rows`).
  template <class Step>
  void feed(const Step& g, int32_t token, int32_t p) {
    const int64_t row = p;
    ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    if (p == prompt_rows_) {
      std::fill(mask_.begin(), mask_.begin() + std::min(static_cast<size_t>(prompt_rows_) + 1, mask_.size()),
                open);
    } else {
      mask_[static_cast<size_t>(p)] = open;
    }
    ggml_backend_tensor_set(g.mask, mask_.data(), 0, mask_.size() * sizeof(ggml_fp16_t));
  }

  // The token the computed step chose.
  template <class Step>
  static int32_t choice(const Step& g) {
    int32_t next = -1;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    return next;
  }

 private:
  std::vector<ggml_fp16_t> mask_;
  int32_t prompt_rows_;
};

}  // namespace transcribe

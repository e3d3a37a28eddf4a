// The layer norm of one row as ggml's CPU backend computes it (ggml_norm, then the weight's
// product and the bias's sum, each rounded as those nodes round it), for the joined nodes that
// do in one pass what those three nodes did in three.
#pragma once

#include <cstdint>

namespace transcribe::whisper {

// y = norm(x) * w + b over n values (w, b may be null: no product, no sum); x and y distinct.
void layer_norm_row(const float* x, int64_t n, float eps, const float* w, const float* b, float* y);

// The same for `rows` consecutive rows of n values.
void layer_norm_rows(const float* x, int64_t n, int64_t rows, float eps, const float* w, const float* b,
                     float* y);

}  // namespace transcribe::whisper

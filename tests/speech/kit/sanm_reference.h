#pragma once
// A plain double-precision reference of the SAN-M encoder pieces (layer norm, linear layer,
// self-attention with the FSMN memory, feed-forward, sinusoidal positions), written with
// loops from the layer's definition, for the SAN-M families' encoder tests.

#include <vector>

#include "speech/core/graph_helpers.h"

namespace speech_test {

using Matrix = std::vector<std::vector<double>>;  // [time][channel]

// y = W x + b with W stored [in, out] (input innermost); b may be null.
Matrix sanm_ref_linear(const Matrix& x, const ggml_tensor* w, const ggml_tensor* b);
Matrix sanm_ref_layer_norm(const Matrix& x, const ggml_tensor* w, const ggml_tensor* b, double eps = 1e-12);
Matrix sanm_ref_add(Matrix a, const Matrix& b);
// One SAN-M layer; `first` drops the residual around the attention (its input width differs).
Matrix sanm_ref_layer(const Matrix& x, const transcribe::SanmLayerWeights& w, int heads, int kernel,
                      bool first);
// x * sqrt(d_model) plus the sinusoidal positions counted from 1 (sines, then cosines).
void sanm_ref_embed_positions(Matrix& x, int d_model);

}  // namespace speech_test

#pragma once
// A plain double-precision reference of the SAN-M encoder pieces (layer norm, linear layer,
// self-attention with the FSMN memory, feed-forward, sinusoidal positions), written with
// loops from the layer's definition, for the SAN-M families' encoder tests.

#include <vector>

#include "speech/core/graph_helpers.h"
#include "tests/speech/kit/matrix_reference.h"

namespace speech_test {

// The SAN-M layers' norm epsilon.
inline constexpr double kSanmNormEps = 1e-12;
// One SAN-M layer; `first` drops the residual around the attention (its input width differs).
Matrix sanm_ref_layer(const Matrix& x, const transcribe::SanmLayerWeights& w, int heads, int kernel,
                      bool first);
// x * sqrt(d_model) plus the sinusoidal positions counted from 1 (sines, then cosines).
void sanm_ref_embed_positions(Matrix& x, int d_model);

}  // namespace speech_test

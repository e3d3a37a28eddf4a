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

// The whole SAN-M encoder over the rows `x`: the positions, the first layer, the main layers
// and their norm, then the time-pooling layers and theirs; `Weights` names them as both
// SAN-M families do.
template <class Weights>
Matrix sanm_ref_encoder(Matrix x, const Weights& w, int d_model, int heads, int kernel) {
  sanm_ref_embed_positions(x, d_model);
  x = sanm_ref_layer(x, w.encoders0, heads, kernel, true);
  for (const auto& layer : w.encoders) x = sanm_ref_layer(x, layer, heads, kernel, false);
  x = matrix_layer_norm(x, w.after_norm_w, w.after_norm_b, kSanmNormEps);
  for (const auto& layer : w.tp_encoders) x = sanm_ref_layer(x, layer, heads, kernel, false);
  return matrix_layer_norm(x, w.tp_norm_w, w.tp_norm_b, kSanmNormEps);
}

}  // namespace speech_test

// The decoder tensors of the causal-LM fixtures, named as the core's decoder layers: every
// layer's norms, attention and feed-forward matrices, then the output norm.
#pragma once

#include <cstdint>

#include "tests/speech/kit/tensor_specs.h"

namespace speech_test {

struct CausalLmSpecDims {
  int layers = 0;
  int64_t hidden = 0;
  int64_t q_width = 0;   // query heads x head width
  int64_t kv_width = 0;  // key/value heads x head width
  int64_t ffn = 0;
};

// Random layers, or with `designed` silent ones (zero attention output and feed-forward
// down projection) and a unit output norm, so that the token embeddings alone reach the head.
void causal_lm_layer_specs(TensorSpecBuilder& b, const CausalLmSpecDims& dims, bool designed);

}  // namespace speech_test

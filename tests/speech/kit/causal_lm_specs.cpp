#include "tests/speech/kit/causal_lm_specs.h"

#include <string>

namespace speech_test {

void causal_lm_layer_specs(TensorSpecBuilder& b, const CausalLmSpecDims& dims, bool designed) {
  using Builder = TensorSpecBuilder;
  const int64_t H = dims.hidden, qw = dims.q_width, kvw = dims.kv_width, I = dims.ffn;
  for (int l = 0; l < dims.layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    b.positive(p + "norm_attn.weight", {H}, 0.5f, 1.5f);
    b.positive(p + "norm_ffn.weight", {H}, 0.5f, 1.5f);
    b.random(p + "attn.q.weight", {H, qw}, Builder::kMatrix, 0.5f);
    b.random(p + "attn.k.weight", {H, kvw}, Builder::kMatrix, 0.5f);
    b.random(p + "attn.v.weight", {H, kvw}, Builder::kMatrix, 0.5f);
    if (designed)
      b.constant(p + "attn.o.weight", {qw, H}, 0.0f, Builder::kMatrix);
    else
      b.random(p + "attn.o.weight", {qw, H}, Builder::kMatrix, 0.5f);
    b.random(p + "ffn.gate.weight", {H, I}, Builder::kMatrix, 0.5f);
    b.random(p + "ffn.up.weight", {H, I}, Builder::kMatrix, 0.5f);
    if (designed)
      b.constant(p + "ffn.down.weight", {I, H}, 0.0f, Builder::kMatrix);
    else
      b.random(p + "ffn.down.weight", {I, H}, Builder::kMatrix, 0.5f);
  }
  if (designed)
    b.constant("dec.output_norm.weight", {H}, 1.0f);
  else
    b.positive("dec.output_norm.weight", {H}, 0.5f, 1.5f);
}

}  // namespace speech_test

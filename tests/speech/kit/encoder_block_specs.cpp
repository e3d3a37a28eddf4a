/*
 * Appends the tensor specs of `layers` equally shaped blocks to the caller's builder, naming each
 * tensor from the prefix and its layer number.
 */
#include "tests/speech/kit/encoder_block_specs.h"

namespace speech_test {

void encoder_block_specs(TensorSpecBuilder& b, const std::string& prefix, const EncoderBlockSpecDims& dims) {
  using Builder = TensorSpecBuilder;
  const int64_t C = dims.width, F = dims.ffn;
  const float s = dims.matrix_scale;
  for (int l = 0; l < dims.layers; ++l) {
    const std::string p = prefix + std::to_string(l) + ".";
    b.positive(p + "norm_attn.weight", {C}, 0.5f, 1.5f);
    b.random(p + "norm_attn.bias", {C});
    for (const std::string proj : {"q", "k", "v", "out"}) {
      b.random(p + "attn." + proj + ".weight", {C, C}, Builder::kMatrix, s);
      // q, v and out get a bias whatever `key_bias` says; without the key's, a layer has 15
      // tensors instead of 16.
      if (proj != "k" || dims.key_bias) b.random(p + "attn." + proj + ".bias", {C});
    }
    b.positive(p + "norm_ffn.weight", {C}, 0.5f, 1.5f);
    b.random(p + "norm_ffn.bias", {C});
    b.random(p + "ffn.fc1.weight", {C, F}, Builder::kMatrix, s);
    b.random(p + "ffn.fc1.bias", {F});
    b.random(p + "ffn.fc2.weight", {F, C}, Builder::kMatrix, s);
    b.random(p + "ffn.fc2.bias", {C});
  }
}

}  // namespace speech_test

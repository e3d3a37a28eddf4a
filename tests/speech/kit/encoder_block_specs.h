// The tensors of the pre-norm transformer blocks the audio-language fixtures' encoders and
// adaptors share: layer-normed self-attention and a two-layer feed-forward, each projection
// with its bias (the key's optional, as in whisper-style encoders).
#pragma once

#include <cstdint>
#include <string>

#include "tests/speech/kit/tensor_specs.h"

namespace speech_test {

struct EncoderBlockSpecDims {
  int layers = 0;
  int64_t width = 0;
  int64_t ffn = 0;
  bool key_bias = true;       // false: the key projection has no bias
  float matrix_scale = 1.0f;  // of the random projection matrices
};

// Adds "<prefix><l>.norm_attn.*", "attn.{q,k,v,out}.*", "norm_ffn.*" and "ffn.fc{1,2}.*" for
// every layer in that order, so that the seeds, and with them the values, stay fixed.
void encoder_block_specs(TensorSpecBuilder& b, const std::string& prefix, const EncoderBlockSpecDims& dims);

}  // namespace speech_test

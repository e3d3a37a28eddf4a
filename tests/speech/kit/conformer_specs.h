#pragma once
// The tensor table of the batch-norm FastConformer encoder the encoder-decoder fixtures
// share: the subsampling front over 128 mel bands and the conformer layers, every
// projection with its bias.

#include <cstdint>
#include <string>

#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/tensor_specs.h"

namespace speech_test {

struct ConformerSpecDims {
  int64_t channels = 0;  // of the subsampling convolutions
  int64_t d = 0;
  int64_t ff = 0;
  int64_t kernel = 0;  // of the depthwise convolution
  int64_t heads = 0;
  int layers = 0;
  // How the subsampling front's kernels are stored: as convolution kernels, or plain (F32).
  TensorSpecBuilder::Kind front_kind = TensorSpecBuilder::kConv;
};

// Adds "enc.pre_encode.*" and "enc.blocks.<l>.*" in a fixed order, so that the seeds, and
// with them the values, stay the same from run to run.
void conformer_encoder_specs(TensorSpecBuilder& b, const ConformerSpecDims& dims);

// The FastConformer encoder's size keys under `prefix` (such as "stt.canary.encoder."):
// n_layers, d_model, n_heads, d_ff, conv_kernel, subsampling_factor (8), subsampling_channels
// and pos_emb_max_len.
void write_conformer_encoder_keys(GgufFixture& g, const std::string& prefix, const ConformerSpecDims& dims,
                                  uint32_t pos_emb_max_len = 5000);

// The "stt.frontend.*" keys of their log-mel front end: 16 kHz, 512-point FFT, 25 ms
// Hann window, 10 ms hop, pre-emphasis 0.97, no dither, 0 to 8 kHz.
void write_mel_frontend_keys(GgufFixture& g, int num_mels = 128,
                             const std::string& normalize = "per_feature");

}  // namespace speech_test

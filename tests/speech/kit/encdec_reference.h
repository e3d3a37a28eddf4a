#pragma once
// Plain double-precision references, written with loops from the models' definitions, of
// the batch-norm FastConformer encoder and the shared transformer decoder, to check the
// ggml graphs of the encoder-decoder families against.

#include <cstdint>
#include <vector>

#include "speech/core/conformer_weights.h"
#include "speech/core/encdec_decoder.h"

namespace speech_test {

using Rows = std::vector<double>;  // row-major: rows of `width` values

// mel: band-major [bands][frames]. Returns T rows of d_model values (subsampling by 8,
// padding 1, unlimited attention, the raw batch-norm statistics).
Rows reference_conformer_encoder(const transcribe::PreEncodeWeights& pre,
                                 const std::vector<transcribe::BatchNormConformerLayer>& layers,
                                 const transcribe::ConformerDims& dims, int n_bands,
                                 const std::vector<float>& mel, int n_frames);

// y = W x + b over rows of `in` values.
Rows reference_linear(const Rows& x, int in, int out, const ggml_tensor* w, const ggml_tensor* b);

// Raw logits (n rows of V) of `tokens` at positions 0.. attending causally over each other
// and over the encoder rows (T rows of D).
Rows reference_decoder_logits(const transcribe::encdec::DecoderWeights& w,
                              const transcribe::encdec::DecoderSpec& spec, const Rows& encoder,
                              const std::vector<int32_t>& tokens);

std::vector<double> tensor_values(const ggml_tensor* t);

}  // namespace speech_test

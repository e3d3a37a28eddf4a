// Binding the layer stacks of the rotary encoder-decoder families (speech/core/encdec_blocks.h)
// by name: "enc.blocks.<i>." and "dec.blocks.<i>.", the same in every file of theirs.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/encdec_blocks.h"
#include "speech/core/gguf_load.h"

namespace transcribe::rotary_encdec {

// `n_layers` encoder layers of width d, attention width A (heads x head size) and
// feed-forward width F; stops at the first failure, which `t` has reported.
void bind_encoder_layers(TensorLookup& t, int n_layers, int64_t d, int64_t A, int64_t F,
                         std::vector<EncoderLayerWeights>& out);

// `n_layers` decoder layers of width D with a gated feed-forward of width G.
void bind_decoder_layers(TensorLookup& t, int n_layers, int64_t D, int64_t G,
                         std::vector<DecoderLayerWeights>& out);

}  // namespace transcribe::rotary_encdec

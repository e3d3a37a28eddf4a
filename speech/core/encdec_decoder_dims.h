// The sizes of an encoder-decoder family's text decoder (encdec_decoder.h), as its file gives
// them under the family's own key names.
#pragma once

#include <cstdint>

namespace transcribe::encdec {

struct DecoderDims {
  int32_t n_layers = 0;
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t max_position = 0;  // rows of the learned position table
};

}  // namespace transcribe::encdec

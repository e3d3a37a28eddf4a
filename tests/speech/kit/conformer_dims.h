// The encoder sizes a conformer encoder-decoder model's hyperparameters give, as the reference
// encoder (encdec_reference.h) takes them.
#pragma once

#include "speech/core/conformer_hparams.h"
#include "speech/core/conformer_weights.h"

namespace speech_test {

template <class HParams>
transcribe::ConformerDims conformer_dims_of(const HParams& hp) {
  return {hp.enc_d_model,     hp.enc_n_heads,          hp.enc_d_ff,
          hp.enc_conv_kernel, hp.subsampling_channels, transcribe::conformer_pre_encode_bins(hp.num_mels)};
}

}  // namespace speech_test

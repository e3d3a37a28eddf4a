// The conformer stack the encoder graphs of the encoder-decoder families (canary, cohere-asr)
// start with: built from their encoder hyperparameters and the session's attention and
// convolution choices, keeping the first, a middle and the last layer's outputs.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/conformer_hparams.h"
#include "speech/core/conformer_stack.h"
#include "speech/core/conformer_weights.h"

struct ggml_context;
struct ggml_tensor;

namespace transcribe::encdec {

struct EncoderStackFlags {
  int kv_cast = 0;
  bool use_flash = false;
  bool direct_pw = false;
  bool direct_dw = false;
};

// The stack over `n_mel_frames` frames of `num_mels` bands into `g`: its inputs, the
// pre-encode output and the outputs of the first layer, of layer n_layers / 2 + mid_offset
// and of the last. The stack's output; null when the input is refused (logged as "<family>
// encoder: ...") or the stack cannot be built.
ggml_tensor* build_encoder_stack(ggml_context* ctx, const PreEncodeWeights& pre,
                                 const std::vector<BatchNormConformerLayer>& layers,
                                 const ConformerEncoderHParams& hp, int32_t num_mels, int32_t n_mel_frames,
                                 const EncoderStackFlags& flags, int32_t mid_offset, const char* family,
                                 ConformerEncoderGraph& g);

}  // namespace transcribe::encdec

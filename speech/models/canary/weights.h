// The tensor table of a canary file: every tensor bound by name, checked for shape and
// storage type against the hyperparameters before any graph reads it.
#pragma once

#include <vector>

#include "speech/core/conformer.h"
#include "speech/core/conformer_weights.h"
#include "speech/core/encdec_decoder.h"
#include "speech/include/transcribe.h"
#include "speech/models/canary/hparams.h"

struct ggml_context;
struct ggml_tensor;

namespace transcribe::canary {

struct CanaryWeights {
  PreEncodeWeights pre_encode;
  std::vector<BatchNormConformerLayer> enc_layers;
  ggml_tensor* proj_w = nullptr;  // [d, D], only with encoder_decoder_proj
  ggml_tensor* proj_b = nullptr;
  encdec::DecoderWeights dec;  // the head is "dec.head.weight"
};

// Binds every tensor; 0 or 4 after the lookup's message.
transcribe_status load_canary_tensors(ggml_context* ctx, const CanaryHParams& hp, CanaryWeights& w);

}  // namespace transcribe::canary

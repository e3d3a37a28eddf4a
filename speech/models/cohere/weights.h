// The tensor table of a cohere-asr file: every tensor bound by name, checked for shape and
// storage type against the hyperparameters before any graph reads it. The output head is
// the token embedding (tied) plus "head.bias".
#pragma once

#include <vector>

#include "speech/core/conformer.h"
#include "speech/core/conformer_weights.h"
#include "speech/core/encdec_decoder.h"
#include "speech/include/transcribe.h"
#include "speech/models/cohere/hparams.h"

struct ggml_context;
struct ggml_tensor;

namespace transcribe::cohere {

struct CohereWeights {
  PreEncodeWeights pre_encode;
  std::vector<BatchNormConformerLayer> enc_layers;
  ggml_tensor* proj_w = nullptr;  // "enc_dec_proj" [d, D]
  ggml_tensor* proj_b = nullptr;
  encdec::DecoderWeights dec;
  int32_t vocab = 0;  // second extent of the token embedding
};

// Binds every tensor; 0 or 4 after the lookup's message.
transcribe_status load_cohere_tensors(ggml_context* ctx, const CohereHParams& hp, CohereWeights& w);

}  // namespace transcribe::cohere

// The canary graphs: the FastConformer encoder with its positional input, and the
// session's key/value cache with the decoder graphs (shared with the other encoder-decoder
// families in speech/core/encdec_decoder.h). Builders only add descriptors to the caller's
// no-alloc context; the session's scheduler allocates and computes.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "speech/core/conformer_stack.h"
#include "speech/core/encdec_decoder.h"
#include "speech/core/encdec_kv_cache.h"
#include "speech/models/canary/hparams.h"
#include "speech/models/canary/weights.h"

namespace transcribe::canary {

struct CanaryEncoderGraph : ConformerEncoderGraph {
  ggml_tensor* native_out = nullptr;  // "enc.native"; output is "enc.final" [D or d, T]
  ggml_tensor* projected = nullptr;
};

CanaryEncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                       int32_t n_mel_frames, int kv_cast, bool use_flash,
                                       const char* backend_name);

}  // namespace transcribe::canary

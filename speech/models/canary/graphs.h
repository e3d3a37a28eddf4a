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

using CanaryKvCache = encdec::KvCache;

// kv_type 0 (F32) or 1 (F16); logs the size on success.
bool kv_cache_init(CanaryKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t D,
                   int32_t L, int kv_type);

struct CanaryEncoderGraph : ConformerEncoderGraph {
  ggml_tensor* native_out = nullptr;  // "enc.native"; output is "enc.final" [D or d, T]
  ggml_tensor* projected = nullptr;
};

CanaryEncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                       int32_t n_mel_frames, int kv_cast, bool use_flash,
                                       const char* backend_name);

}  // namespace transcribe::canary

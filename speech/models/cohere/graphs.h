// The cohere-asr graphs: the conformer encoder with its projection to the decoder width,
// and the session's key/value cache over the shared transformer decoder graphs
// (speech/core/encdec_decoder.h).
#pragma once

#include <cstdint>

#include "ggml.h"
#include "speech/core/conformer_stack.h"
#include "speech/core/encdec_decoder.h"
#include "speech/core/encdec_kv_cache.h"
#include "speech/models/cohere/hparams.h"
#include "speech/models/cohere/weights.h"

namespace transcribe::cohere {

struct CohereEncoderGraph : ConformerEncoderGraph {
  ggml_tensor* final_out = nullptr;  // "enc.final", before the projection to "enc_dec_proj.out"
};

CohereEncoderGraph build_encoder_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                       int32_t n_mel_frames, int kv_cast, bool use_flash,
                                       const char* backend_name);

}  // namespace transcribe::cohere

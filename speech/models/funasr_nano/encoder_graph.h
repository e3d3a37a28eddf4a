// The funasr_nano audio graphs: the SAN-M encoder over the stacked filterbank frames, and
// the adaptor that maps encoder frames to the decoder width. Neither changes the number of
// frames. Builders only add nodes; the caller allocates, fills and computes.
#pragma once

#include <cstdint>

#include "speech/models/funasr_nano/hparams.h"
#include "speech/models/funasr_nano/weights.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::funasr_nano {

struct FunAsrNanoEncoderGraph {
  ggml_tensor* features = nullptr;  // F32 [d_input, T_lfr]
  ggml_tensor* pos = nullptr;       // "pe.in" F32 [d_input, T_lfr]
  ggml_tensor* output = nullptr;    // [d_model, T_lfr]
  ggml_tensor* embed_out = nullptr;
  ggml_tensor* encoders0_out = nullptr;
  ggml_tensor* encoders_first = nullptr;
  ggml_tensor* encoders_mid = nullptr;
  ggml_tensor* encoders_last = nullptr;
  ggml_tensor* after_norm_out = nullptr;
  ggml_tensor* tp_first = nullptr;
  ggml_tensor* tp_mid = nullptr;
  ggml_tensor* tp_last = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct FunAsrNanoAdaptorGraph {
  ggml_tensor* input = nullptr;   // "adaptor.enc_in" F32 [encoder_dim, T_in]
  ggml_tensor* output = nullptr;  // "adaptor.out" [llm_dim, T_in]
  ggml_tensor* linear1_out = nullptr;
  ggml_tensor* linear2_out = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

FunAsrNanoEncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                           const FunAsrNanoHParams& hp, int32_t T_lfr);

FunAsrNanoAdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                           const FunAsrNanoHParams& hp, int32_t T_in);

}  // namespace transcribe::funasr_nano

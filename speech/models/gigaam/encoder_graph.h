// The GigaAM encoder as one ggml graph: subsampling and rotary conformer blocks.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "speech/models/gigaam/model.h"

struct ggml_cgraph;

namespace transcribe::gigaam {

struct GigaamEncoderGraph {
  ggml_tensor* mel_in = nullptr;     // [T, num_mels, B]
  ggml_tensor* positions = nullptr;  // I32 [T_enc]
  ggml_tensor* attn_pad_mask = nullptr;
  ggml_tensor* conv_pad_mask = nullptr;
  ggml_tensor* mask_s1 = nullptr;
  ggml_tensor* mask_s2 = nullptr;
  ggml_tensor* encoded = nullptr;  // "rnnt.encoded" [d_model, T_enc, B]
  ggml_tensor* enc_out = nullptr;  // "enc.out" [T_enc, d_model, B]
  ggml_cgraph* graph = nullptr;
  std::vector<ggml_tensor*> taps;  // dumped under their own names
};

// Descriptors only, in `ctx`; a result without graph on failure.
GigaamEncoderGraph gigaam_build_encoder(ggml_context* ctx, const GigaamTensors& w, const GigaamHParams& hp,
                                        int n_mel_frames, const std::string& backend_name, int batch,
                                        bool masks);

// Encoder frames after the two stride-2 stages for `mel_frames` input frames.
int gigaam_encoder_frames(int mel_frames);

}  // namespace transcribe::gigaam

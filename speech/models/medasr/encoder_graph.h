// The MedASR encoder and CTC head as one ggml graph.
#pragma once

#include <string>
#include <vector>

#include "speech/models/medasr/model.h"

struct ggml_cgraph;

namespace transcribe::medasr {

struct MedAsrEncoderGraph {
  ggml_tensor* mel_in = nullptr;     // [num_mels, T, 1, B]
  ggml_tensor* positions = nullptr;  // I32 [T_enc], when there are blocks
  ggml_tensor* attn_pad_mask = nullptr;
  ggml_tensor* conv_pad_mask = nullptr;
  std::vector<ggml_tensor*> bn_scale;  // per block [hidden]
  std::vector<ggml_tensor*> bn_shift;
  ggml_tensor* out_norm = nullptr;    // "enc.out_norm.out" [hidden, T_enc, B]
  ggml_tensor* logits_raw = nullptr;  // "enc.ctc_logits.raw" [vocab, T_enc, B]
  ggml_tensor* logits = nullptr;      // "enc.ctc_logits" [T_enc, vocab, B]
  ggml_cgraph* graph = nullptr;
  std::vector<ggml_tensor*> taps;
};

// Descriptors only, in `ctx`; a result without graph on failure. The caller makes sure
// that `n_mel_frames` gives at least one encoder frame.
MedAsrEncoderGraph medasr_build_encoder(ggml_context* ctx, const MedAsrTensors& w, const MedAsrHParams& hp,
                                        int n_mel_frames, const std::string& backend_name, int batch,
                                        bool masks);

}  // namespace transcribe::medasr

// The SenseVoice encoder as one ggml graph: prefix queries, SAN-M stacks, CTC head.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "speech/models/sensevoice/model.h"

struct ggml_cgraph;

namespace transcribe::sensevoice {

struct SenseVoiceEncoderGraph {
  ggml_tensor* input = nullptr;  // [d_input, T, B]
  ggml_tensor* lid_idx = nullptr;
  ggml_tensor* event_emo_idx = nullptr;
  ggml_tensor* textnorm_idx = nullptr;
  ggml_tensor* pos = nullptr;            // [d_input, T + 4]
  ggml_tensor* attn_pad_mask = nullptr;  // [T + 4, 1, 1, B], only with masks
  ggml_tensor* conv_pad_mask = nullptr;  // [1, T + 4, B], only with masks
  ggml_tensor* log_probs = nullptr;      // [V, T + 4, B]
  ggml_cgraph* graph = nullptr;
  // Intermediate tensors kept for dumping: (tensor name, dump group).
  std::vector<std::pair<ggml_tensor*, std::string>> taps;
};

// Descriptors only, in `ctx`; an empty result (no log-probabilities) on failure.
SenseVoiceEncoderGraph sensevoice_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w,
                                                const SenseVoiceHParams& hp, int n_lfr_frames, int n_batch,
                                                bool with_masks);

}  // namespace transcribe::sensevoice

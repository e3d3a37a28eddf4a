// The Moonshine compute graphs: the encoder over raw samples, and the decoder graphs over
// the session's key/value cache. Builders only add nodes into a caller's metadata-only
// context; a result without its graph means the build failed (the message is logged).
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/encdec_blocks_decode.h"
#include "speech/models/moonshine/model.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::moonshine {

struct MoonshineEncoderGraph {
  ggml_tensor* audio = nullptr;      // F32 [n_samples] "enc.audio.in"
  ggml_tensor* positions = nullptr;  // I32 [T_enc] "enc.pos_ids"
  ggml_tensor* output = nullptr;     // F32 [d, T_enc] "enc.final"
  ggml_tensor* conv1 = nullptr;
  ggml_tensor* groupnorm = nullptr;
  ggml_tensor* conv2 = nullptr;
  ggml_tensor* conv3 = nullptr;
  std::vector<ggml_tensor*> blocks;
  ggml_cgraph* graph = nullptr;
  int32_t T_enc = 0;
};

// Encoder frames of n_samples through the unpadded stem; 0 when too short.
int32_t encoder_frames(const MoonshineHParams& hp, int64_t n_samples);

MoonshineEncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w,
                                          const MoonshineHParams& hp, int32_t n_samples, bool use_flash);

// Its input is "dec.encoder_out", F32 [D, T_enc] or [D, T_max, B].
using MoonshineCrossKvGraph = rotary_encdec::CrossKvGraph;

MoonshineCrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w,
                                           const MoonshineHParams& hp, const MoonshineKvCache& cache,
                                           int32_t T_enc);
MoonshineCrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                   const MoonshineHParams& hp, const MoonshineKvCache& cache,
                                                   int32_t T_max, int32_t B);

using MoonshineDecoderGraph = rotary_encdec::RotaryDecoderGraph;

MoonshineDecoderGraph build_decoder_kv_graph(ggml_context* ctx, const MoonshineWeights& w,
                                             const MoonshineHParams& hp, const MoonshineKvCache& cache,
                                             int32_t n_tokens, int32_t n_past, int32_t T_enc,
                                             bool argmax_in_graph, bool use_flash,
                                             bool flush_subnormals = false);

struct MoonshineStepGraph {
  ggml_tensor* token_id = nullptr;  // I32 [1] "step.token_id"
  ggml_tensor* pos_id = nullptr;    // I32 [1] "step.pos_id"
  ggml_tensor* kv_idx = nullptr;    // I64 [1] "step.kv_idx"
  ggml_tensor* mask = nullptr;      // F16 [max_n_kv, 1] "step.mask"
  ggml_tensor* argmax = nullptr;    // I32 [1] "step.argmax"
  int32_t max_n_kv = 0;
  ggml_cgraph* graph = nullptr;
};

MoonshineStepGraph build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                    const MoonshineKvCache& cache, int32_t max_n_kv, int32_t T_enc,
                                    bool use_flash);

using MoonshineBatchedStepGraph = rotary_encdec::RotaryBatchedStep;

MoonshineBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                   const MoonshineHParams& hp, const MoonshineKvCache& cache,
                                                   int32_t max_n_kv, int32_t T_max, int32_t B,
                                                   bool use_flash);

}  // namespace transcribe::moonshine

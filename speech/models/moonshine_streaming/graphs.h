// The streaming Moonshine compute graphs: the windowed encoder, the adapter, and the
// decoder graphs over the session's key/value cache. Builders only add nodes into a
// caller's metadata-only context; a record without its graph means the build failed (the
// message is logged).
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/encdec_blocks_decode.h"
#include "speech/models/moonshine_streaming/model.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::moonshine_streaming {

struct MoonshineStreamingEncoderGraph {
  ggml_tensor* audio = nullptr;     // F32 [n_samples] "enc.audio.in"
  std::vector<ggml_tensor*> masks;  // F32 [T_enc, T_enc] "enc.swa_mask.%d"
  ggml_tensor* output = nullptr;    // F32 [d, T_enc] "enc.final"
  ggml_tensor* cmvn = nullptr;
  ggml_tensor* comp = nullptr;
  ggml_tensor* linear = nullptr;
  ggml_tensor* conv1 = nullptr;
  ggml_tensor* conv2 = nullptr;
  std::vector<ggml_tensor*> blocks;  // taps of the layers dump_layer_selected picks
  std::vector<int> block_layers;     // their layer indexes
  ggml_cgraph* graph = nullptr;
  int32_t T_enc = 0;
};

// Encoder frames of n_samples (a positive multiple of frame_len); 0 otherwise.
int32_t encoder_frames(const MoonshineStreamingHParams& hp, int64_t n_samples);

MoonshineStreamingEncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                   const MoonshineStreamingHParams& hp, int32_t n_samples,
                                                   bool use_flash);

// Row i (query), column j (key) at i * T + j: 0 when visible, -inf otherwise.
void fill_window_mask(int T, int left, int right, float* out);

// Layers whose outputs are tapped: every layer up to 8, else the first, the last and the
// quarter points.
bool dump_layer_selected(int layer, int n_layers);

struct MoonshineStreamingAdapterGraph {
  ggml_tensor* encoder_in = nullptr;  // F32 [d, T_enc] "adapter.encoder_in"
  ggml_tensor* pos_ids = nullptr;     // I32 [T_enc] "adapter.pos_ids"
  ggml_tensor* output = nullptr;      // F32 [D, T_enc] "adapter.out"
  ggml_tensor* pos_emb = nullptr;     // "adapter.pos_emb"
  ggml_cgraph* graph = nullptr;
};

MoonshineStreamingAdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                   const MoonshineStreamingHParams& hp, int32_t T_enc);

// Its input is "dec.encoder_in_adapted" [D, T_enc] or "dec.encoder_out" [D, T_max, B].
using MoonshineStreamingCrossKvGraph = rotary_encdec::CrossKvGraph;

MoonshineStreamingCrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                    const MoonshineStreamingHParams& hp,
                                                    const MoonshineStreamingKvCache& cache, int32_t T_enc);
MoonshineStreamingCrossKvGraph build_cross_kv_batched_graph(ggml_context* ctx,
                                                            const MoonshineStreamingWeights& w,
                                                            const MoonshineStreamingHParams& hp,
                                                            const MoonshineStreamingKvCache& cache,
                                                            int32_t T_max, int32_t B);

struct MoonshineStreamingCrossKvProjGraph {
  ggml_tensor* input = nullptr;  // F32 [D, n_frames] "dec.encoder_in_adapted.proj"
  std::vector<ggml_tensor*> keys;
  std::vector<ggml_tensor*> values;
  ggml_cgraph* graph = nullptr;
};

MoonshineStreamingCrossKvProjGraph build_cross_kv_proj_graph(ggml_context* ctx,
                                                             const MoonshineStreamingWeights& w,
                                                             const MoonshineStreamingHParams& hp,
                                                             int32_t n_frames);

struct MoonshineStreamingCrossKvCommitGraph {
  std::vector<ggml_tensor*> keys;  // F32 [D, T_enc] "xkv.commit.k_in.%d"
  std::vector<ggml_tensor*> values;
  ggml_cgraph* graph = nullptr;
};

MoonshineStreamingCrossKvCommitGraph build_cross_kv_commit_graph(ggml_context* ctx,
                                                                 const MoonshineStreamingHParams& hp,
                                                                 const MoonshineStreamingKvCache& cache,
                                                                 int32_t T_enc);

using MoonshineStreamingDecoderGraph = rotary_encdec::RotaryDecoderGraph;

MoonshineStreamingDecoderGraph build_decoder_kv_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                      const MoonshineStreamingHParams& hp,
                                                      const MoonshineStreamingKvCache& cache,
                                                      int32_t n_tokens, int32_t n_past, int32_t T_enc,
                                                      bool want_argmax, bool use_flash,
                                                      bool flush_subnormals = false);

using MoonshineStreamingStepBatchedGraph = rotary_encdec::RotaryBatchedStep;

MoonshineStreamingStepBatchedGraph build_step_batched_graph(
    ggml_context* ctx, const MoonshineStreamingWeights& w, const MoonshineStreamingHParams& hp,
    const MoonshineStreamingKvCache& cache, int32_t n_kv, int32_t T_cross, int32_t B, bool use_flash);

}  // namespace transcribe::moonshine_streaming

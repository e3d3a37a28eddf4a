// The FastConformer encoder of canary_qwen and its projection into the decoder's width,
// as one graph, and the relative-position table every conformer layer reads.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/models/canary_qwen/hparams.h"
#include "speech/models/canary_qwen/weights.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::canary_qwen {

struct CanaryQwenEncoderGraph {
  ggml_tensor* mel = nullptr;      // "mel.in" F32 [F, 128]
  ggml_tensor* pos_emb = nullptr;  // "pos_emb.in" F32 [C, 2T - 1]; absent without layers
  ggml_tensor* output = nullptr;   // [P, T]
  ggml_tensor* pre_encode_out = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* mid_out = nullptr;
  ggml_tensor* last_out = nullptr;
  ggml_tensor* final_out = nullptr;  // "enc.final" [T, C]
  ggml_cgraph* graph = nullptr;
};

// kv_cast: the conformer's key/value cast type (kConformerKvTypeAuto in every run).
CanaryQwenEncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryQwenWeights& weights,
                                           const CanaryQwenHParams& hp, int32_t n_mel_frames, int kv_cast,
                                           bool use_flash, const char* backend_name);

// (2T - 1) rows of C floats for the relative positions T - 1 ... -(T - 1): sines and
// cosines interleaved. `inv` is scratch for the inverse frequencies.
void rel_pos_table(std::vector<float>& table, std::vector<float>& inv, int32_t C, int32_t T);

}  // namespace transcribe::canary_qwen

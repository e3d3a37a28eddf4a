// The sortformer network as ggml graph pieces: the pre-encoder of one chunk of mel frames,
// and the network over a sequence of pre-encoded frames (x-scaling, FastConformer layers,
// projection, post-LN transformer blocks, ReLU, fc1, ReLU, speaker head, sigmoid). Builders
// only describe the graph in the caller's metadata context.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/diarizer/sortformer_weights.h"

struct ggml_context;
struct ggml_tensor;

namespace transcribe::sortformer {

// Convolution and attention switches shared by the pre-encoder and the conformer layers.
struct NetworkSwitches {
  bool direct_pw = true;
  bool direct_dw = true;
  bool direct_dw_pre_encode = true;
  bool flash = true;
};
NetworkSwitches network_switches(const char* backend_name);

// mel [frames, mel bins] -> [D, C] (null on failure, after a message).
ggml_tensor* sortformer_pre_encode(ggml_context* ctx, const SortformerConformerWeights& w, ggml_tensor* mel,
                                   const NetworkSwitches& switches);

// x [E, T] -> [E, T]: one post-LN transformer block, every frame seeing every frame.
ggml_tensor* sortformer_transformer_block(ggml_context* ctx, const SortformerTransformerBlock& w,
                                          ggml_tensor* x, int64_t E, int64_t H, int64_t T);

// Intermediate outputs of the network, for tensor dumps.
struct SortformerNetworkTaps {
  ggml_tensor* conformer_out = nullptr;    // [D, G] after the last FastConformer layer
  ggml_tensor* encoder_proj = nullptr;     // [E, G] after the projection
  ggml_tensor* transformer_out = nullptr;  // [E, G] after the last transformer block
};

// x [D, G] pre-encoded frames, pos [D, 2G - 1] (rel_pos_table_fill) -> probabilities [S, G].
// `taps`, when given, receives the intermediate outputs (kept while tensor dumping is on).
ggml_tensor* sortformer_network(ggml_context* ctx, const SortformerHParams& hp,
                                const SortformerConformerWeights& conformer,
                                const SortformerHeadWeights& head, ggml_tensor* x, ggml_tensor* pos,
                                const NetworkSwitches& switches, SortformerNetworkTaps* taps = nullptr);

// R rows of D values: row r is position (R - 1) / 2 - r, sin(p f_j) and cos(p f_j)
// interleaved, f_j = exp(-ln(10000) 2j / D). Nothing is filled when D < 2.
void rel_pos_table_fill(std::vector<float>& table, std::vector<float>& freq, int32_t rows, int32_t d);

}  // namespace transcribe::sortformer

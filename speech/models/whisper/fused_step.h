// The nodes of a one-token decoding step on a CPU backend, joined: each stage's layer norm,
// matrix-vector product, bias, activation, residual sum and cache write computed in one node.
// Every node of a graph ends at a barrier all compute threads wait at, and a step's nodes are
// small: the separate ggml nodes (161 per tiny step) spent much of an 8-thread step waiting.
// Each joined node does what those nodes did, in their order and with ggml's own conversions and
// dot products, so its results are theirs to the bit; the attention stays ggml's fused node.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/models/whisper/hparams.h"

namespace transcribe::whisper {

// Whether a step over these weights, computed on `backend`, can take the joined nodes: a CPU
// backend, and every product's weights in host memory of a type ggml multiplies one row at a time.
bool fused_step_available(ggml_backend_t backend, const WhisperWeights& w);

// What the joined nodes of one graph read besides their inputs, kept for as long as the graph is
// computed (its nodes point into it).
struct FusedStepNodes;

// Builds the joined nodes of one graph into `ctx`.
class FusedStepBuilder {
 public:
  FusedStepBuilder(ggml_context* ctx, std::shared_ptr<FusedStepNodes> nodes)
      : ctx_(ctx), nodes_(std::move(nodes)) {}

  // Token row plus position row [d, 1].
  ggml_tensor* embed(const WhisperWeights& w, ggml_tensor* token_id, ggml_tensor* pos_id);
  // Layer norm of x, then the query (returned, [d, 1]), key and value projections; the key and
  // value are written, in the cache's type, as row kv_idx of every head of `cache_k` and
  // `cache_v` ([hd, rows, H] tensors lying in the cache's memory).
  ggml_tensor* norm_qkv(ggml_tensor* x, ggml_tensor* kv_idx, const WhisperAttention& attn,
                        ggml_tensor* cache_k, ggml_tensor* cache_v);
  // Layer norm of x, then weight (and bias), then GELU when asked: [rows of weight, 1].
  ggml_tensor* norm_linear(ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b, ggml_tensor* weight,
                           ggml_tensor* bias, bool gelu);
  // residual + (weight a + bias): [d, 1].
  ggml_tensor* linear_residual(ggml_tensor* a, ggml_tensor* residual, ggml_tensor* weight, ggml_tensor* bias);

 private:
  ggml_context* ctx_;
  std::shared_ptr<FusedStepNodes> nodes_;
};

std::shared_ptr<FusedStepNodes> new_fused_step_nodes();

}  // namespace transcribe::whisper

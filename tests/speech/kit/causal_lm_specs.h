// The decoder tensors of the causal-LM fixtures, named as the core's decoder layers: every
// layer's norms, attention and feed-forward matrices, then the output norm.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/speech/kit/tensor_specs.h"

namespace speech_test {

struct CausalLmSpecDims {
  int layers = 0;
  int64_t hidden = 0;
  int64_t q_width = 0;   // query heads x head width
  int64_t kv_width = 0;  // key/value heads x head width
  int64_t ffn = 0;
};

// The attention projections of one layer under `prefix`: random query, key and value
// matrices at half scale, and a like output, or with `designed` a zero one so that attention
// adds nothing to the residual.
void attention_projection_specs(TensorSpecBuilder& b, const std::string& prefix, const CausalLmSpecDims& dims,
                                bool designed);

// The RMS norm weight `name` of `hidden` values: unit when `designed`, else random positive.
void rms_norm_spec(TensorSpecBuilder& b, const std::string& name, int64_t hidden, bool designed);

// The attention and feed-forward RMS norms of one layer under `prefix`: unit when `designed`,
// else random positive.
void layer_norm_specs(TensorSpecBuilder& b, const std::string& prefix, int64_t hidden, bool designed);

// The feed-forward of one layer under `prefix`: random gate and up projections at half scale
// and a like down projection, or with `designed` a zero one so that it adds nothing.
void feed_forward_specs(TensorSpecBuilder& b, const std::string& prefix, int64_t hidden, int64_t ffn,
                        bool designed);

// The feed-forward of one layer under `prefix` with the given gate, up and down matrices.
void feed_forward_value_specs(TensorSpecBuilder& b, const std::string& prefix, int64_t hidden, int64_t ffn,
                              const std::vector<float>& gate, const std::vector<float>& up,
                              const std::vector<float>& down);

// Random layers, or with `designed` silent ones (zero attention output and feed-forward
// down projection) and a unit output norm, so that the token embeddings alone reach the head.
void causal_lm_layer_specs(TensorSpecBuilder& b, const CausalLmSpecDims& dims, bool designed);

// Hidden-state moves of a designed feed-forward: the normed one-hot state at `first` fires
// hidden unit `first`, which writes it over to `second`.
using SlotMoves = std::vector<std::pair<int64_t, int64_t>>;

// One layer under `prefix` whose attention normalises queries and keys per head (heads of
// `head_dim`). Random, or with `designed` unit norms, a zero attention output and a
// feed-forward that makes `moves` (none: silent), so the one-hot state of a token becomes
// its successor's.
void qk_norm_layer_specs(TensorSpecBuilder& b, const std::string& prefix, const CausalLmSpecDims& dims,
                         int64_t head_dim, bool designed, const SlotMoves& moves);

// qk_norm_layer_specs for every layer `prefix<l>.`, the first making `moves`, the others silent.
void qk_norm_layers_specs(TensorSpecBuilder& b, const std::string& prefix, const CausalLmSpecDims& dims,
                          int64_t head_dim, bool designed, const SlotMoves& moves);

// The moves that make a designed decoder follow `chain` (from, to) over hidden units below
// `ffn`: every token of the `vocab` moves to its successor, eos where it has none.
SlotMoves chain_moves(const std::vector<std::pair<int32_t, int32_t>>& chain, int64_t vocab, int64_t ffn,
                      int32_t eos);

// "dec.token_embd.weight" of `vocab` rows of `hidden`: random, or when `designed` one-hot at
// the id modulo the width, the ids beyond the width at half weight, so that a tied head never
// scores them as high as the token below the width they share a direction with (ggml's
// argmax takes the last of equal values).
void tied_token_embedding_spec(TensorSpecBuilder& b, int64_t hidden, int64_t vocab, bool designed);

// "dec.output_norm.weight": unit when `designed`, else random positive.
void output_norm_spec(TensorSpecBuilder& b, int64_t hidden, bool designed);

}  // namespace speech_test

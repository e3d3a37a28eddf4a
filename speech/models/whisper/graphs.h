// ggml graph builders of the whisper family. They only describe computation in a
// caller-owned no-alloc context; the session's scheduler allocates and computes.
// Shapes are in ggml order (fastest dimension first). An empty result (graph == nullptr)
// means the builder failed and has logged why.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ggml.h"
#include "speech/models/whisper/hparams.h"
#include "speech/models/whisper/kv_cache.h"

namespace transcribe::whisper {

struct FusedStepNodes;

struct WhisperEncoderGraph {
  ggml_tensor* mel = nullptr;  // "enc.mel.in" F32 [num_mel_bins, n_frames]
  ggml_tensor* conv1_out = nullptr;
  ggml_tensor* conv2_out = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_out = nullptr;
  ggml_tensor* first_block = nullptr;
  ggml_tensor* last_block = nullptr;
  ggml_tensor* output = nullptr;  // "enc.final" [d, T]
  std::vector<ggml_tensor*> blocks;
  ggml_cgraph* graph = nullptr;
};

struct WhisperDecoderGraph {
  ggml_tensor* token_ids = nullptr;
  ggml_tensor* encoder_out = nullptr;
  ggml_tensor* causal_mask = nullptr;
  ggml_tensor* cross_mask = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_sum = nullptr;
  std::vector<ggml_tensor*> blocks;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct WhisperStepGraph {
  ggml_tensor* token_id = nullptr;
  ggml_tensor* pos_id = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* self_mask = nullptr;
  ggml_tensor* cross_mask = nullptr;
  ggml_tensor* logits = nullptr;
  int32_t n_kv = 0;
  int32_t batch = 1;
  ggml_cgraph* graph = nullptr;
  std::shared_ptr<FusedStepNodes> fused;  // what the joined nodes read, when the graph has them
};

struct DecoderKvFlags {
  bool raw_logits_only = false;
  bool use_flash = false;
};

// `cpu_nodes` (CPU backends only): each stage's elementwise work in one node (encoder_nodes.h),
// the GELU eight values at a time, and subnormal floats treated as zero while the graph computes.
WhisperEncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        int32_t n_mel_frames, bool use_flash, bool cpu_nodes = false);

// Log-probabilities [V, seq_len] without a cache; the encoder output is an input.
WhisperDecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        int32_t seq_len, int32_t T, bool use_flash);

// Fills the cache's cross rows from the encoder output (a view of it is "dec.encoder_out").
WhisperDecoderGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                         const WhisperKvCache& cache, ggml_tensor* encoder_out, int32_t T);

// Prefill of n_tokens at n_past, writing their keys and values into the cache.
WhisperDecoderGraph build_decoder_graph_kv(ggml_context* ctx, const WhisperWeights& w,
                                           const WhisperHParams& hp, const WhisperKvCache& cache,
                                           int32_t n_tokens, int32_t n_past, int32_t T, int32_t pad_multiple,
                                           DecoderKvFlags flags);

// One token whose cache row, position and mask are inputs, so the graph is built once
// and re-run for every step. Output "step.logits_raw" [V, 1]; its self mask has max_n_kv
// entries and the row written must lie below max_n_kv. `flush_subnormals` (CPU
// backends only) has the compute threads treat subnormal floats as zero for the step;
// `fused_nodes` (where fused_step_available) joins each stage's nodes (fused_step.h), with
// the same results.
WhisperStepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  const WhisperKvCache& cache, int32_t max_n_kv, int32_t T, bool use_flash,
                                  bool flush_subnormals = false, bool fused_nodes = false);

// One token of each of the candidates at one position (their tokens, positions and rows one
// per candidate, the self mask shared): every candidate attends its own self rows and all share
// the cache's cross rows. Needs fused attention. Output "step.logits_raw" [V, B].
WhisperStepGraph build_candidate_step_graph(ggml_context* ctx, const WhisperWeights& w,
                                            const WhisperHParams& hp, const WhisperKvCache& cache,
                                            const WhisperCandidateCache& candidates, int32_t T,
                                            bool flush_subnormals = false);

// Copies rows [0, n) of every layer's self keys and values of the single cache (a prefix just
// filled) into every candidate's rows.
ggml_cgraph* build_candidate_fill_graph(ggml_context* ctx, const WhisperHParams& hp,
                                        const WhisperKvCache& cache, const WhisperCandidateCache& candidates,
                                        int32_t n);

WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperWeights& w,
                                                 const WhisperHParams& hp, const WhisperKvCache& cache,
                                                 int32_t T, int32_t B);

// B utterances, one token each; needs fused attention. Output "step.logits_raw_b" [V, B].
WhisperStepGraph build_step_graph_batched(ggml_context* ctx, const WhisperWeights& w,
                                          const WhisperHParams& hp, const WhisperKvCache& cache,
                                          int32_t max_n_kv, int32_t T, int32_t B, bool use_flash);

}  // namespace transcribe::whisper

// The moss decoder graphs: the prompt prefill (whole, or one chunk of a chunked prefill)
// with the audio embeddings spliced in by a keep mask, the one-token step with an in-graph
// argmax, and the batched forms of prefill and step. The output head is the token embedding.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/include/transcribe.h"
#include "speech/models/moss/hparams.h"
#include "speech/models/moss/weights.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::moss {

struct MossModel;
struct MossSession;

struct MossPrefillGraph {
  ggml_tensor* input_ids = nullptr;    // I32 [T]
  ggml_tensor* audio_dense = nullptr;  // F32 [H, T]
  ggml_tensor* keep_mask = nullptr;    // F32 [1, T]
  ggml_tensor* positions = nullptr;    // I32 [T]
  ggml_tensor* attn_mask = nullptr;    // F16 [T, T]
  ggml_tensor* logits = nullptr;       // [V]
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* first_block = nullptr;
  ggml_tensor* last_block = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct MossChunkGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* audio_dense = nullptr;
  ggml_tensor* keep_mask = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* kv_idx = nullptr;     // I64 [T_chunk]
  ggml_tensor* attn_mask = nullptr;  // F16 [max_n_kv, T_chunk]
  ggml_tensor* logits = nullptr;     // last chunk only
  ggml_cgraph* graph = nullptr;
};

using MossStepGraph = causal_lm::StepGraph;

using MossPrefillBatchedGraph = causal_lm::BatchedPromptGraph;

using MossStepBatchedGraph = causal_lm::BatchedStepGraph;

MossPrefillGraph build_prefill_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                     const causal_lm::KvCache& kv, int32_t T_prompt, bool use_flash,
                                     bool last_only);
MossChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                         const causal_lm::KvCache& kv, int32_t T_chunk, int32_t max_n_kv,
                                         bool use_flash, bool last_chunk);
MossStepGraph build_step_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                               const causal_lm::KvCache& kv, int32_t n_kv, bool use_flash);
MossPrefillBatchedGraph build_prefill_batched_graph(ggml_context* ctx, const MossWeights& w,
                                                    const MossHParams& hp, const causal_lm::KvCache& kv,
                                                    int32_t T_max, int32_t B, bool use_flash);
MossStepBatchedGraph build_step_batched_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                              const causal_lm::KvCache& kv, int32_t n_kv, int32_t B,
                                              bool use_flash);

// audio_dense (T_prompt rows of H, zero but at audio positions) and keep_mask (1 at text,
// 0 at audio positions); the k-th audio position receives the k-th embedding row.
void fill_audio_inputs(int32_t H, int32_t T_prompt, const std::vector<float>& embeddings,
                       const std::vector<int32_t>& audio_positions, std::vector<float>& audio_dense,
                       std::vector<float>& keep_mask);

// Prefills the prompt chunk by chunk into the session's cache; the last position's logits.
transcribe_status prefill_chunked(MossSession& session, const MossModel& model,
                                  const std::vector<int32_t>& tokens, const std::vector<float>& audio_dense,
                                  const std::vector<float>& keep_mask, int32_t chunk,
                                  std::vector<float>& logits);

}  // namespace transcribe::moss

// The voxtral compute graphs: the audio encoder with its projector (one chunk, or many
// chunks at once), and the decoder's prefill (whole prompt, one chunk of it, or several
// prompts at once) and one-token steps. Builders only add nodes to a descriptor-only
// context; the callers allocate, upload and compute.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/spliced_prefill.h"
#include "speech/models/voxtral/hparams.h"
#include "speech/models/voxtral/weights.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::voxtral {

// Every member is null when the builder refused.
struct VoxtralEncoderGraph {
  ggml_tensor* mel = nullptr;      // "enc.mel.in" F32 [num_mel_bins, n_mel_frames]
  ggml_tensor* output = nullptr;   // "proj.out" [hidden_size, D]
  ggml_tensor* enc_out = nullptr;  // "enc.out" [d_model, T_enc]
  std::vector<ggml_tensor*> block_outputs;
  ggml_cgraph* graph = nullptr;
};

struct VoxtralEncoderBatchGraph {
  ggml_tensor* mel = nullptr;     // "enc.mel.in.batched" [num_mel_bins, n_mel_frames, n_chunks]
  ggml_tensor* output = nullptr;  // "proj.out.batched" [hidden_size, D, n_chunks]
  ggml_cgraph* graph = nullptr;
};

VoxtralEncoderGraph build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                        int32_t n_mel_frames, bool use_flash);
VoxtralEncoderBatchGraph build_encoder_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                                     const VoxtralHParams& hp, int32_t n_mel_frames,
                                                     int32_t n_chunks, bool use_flash);

using VoxtralPrefillGraph = causal_lm::SplicedPrefillGraph;

struct VoxtralChunkGraph {
  ggml_tensor* input_ids = nullptr;  // I32 [T_chunk], absent without text tokens
  ggml_tensor* enc_out = nullptr;    // F32 [hidden_size, n_audio], absent without audio
  ggml_tensor* positions = nullptr;  // I32 [T_chunk]
  ggml_tensor* kv_idx = nullptr;     // I64 [T_chunk]
  ggml_tensor* attn_mask = nullptr;  // F16 [max_n_kv, T_chunk]
  ggml_tensor* logits = nullptr;     // last chunk only
  ggml_cgraph* graph = nullptr;
  int32_t T_chunk = 0;
  int32_t max_n_kv = 0;
};

using VoxtralStepGraph = causal_lm::StepGraph;

using VoxtralPrefillBatchGraph = causal_lm::BatchedPromptGraph;
using VoxtralStepBatchGraph = causal_lm::BatchedStepGraph;

VoxtralPrefillGraph build_prefill_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                        const causal_lm::KvCache& kv, int32_t T_prompt, int32_t T_enc,
                                        int32_t prefix, int32_t suffix, bool use_flash, bool last_only);
VoxtralChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const VoxtralWeights& w,
                                            const VoxtralHParams& hp, const causal_lm::KvCache& kv,
                                            int32_t T_chunk, int32_t max_n_kv, int32_t n_prefix,
                                            int32_t n_audio, int32_t n_suffix, bool use_flash, bool is_last);
VoxtralStepGraph build_step_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                  const causal_lm::KvCache& kv, int32_t max_n_kv, bool use_flash);
VoxtralPrefillBatchGraph build_prefill_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                                     const VoxtralHParams& hp,
                                                     const causal_lm::KvCache& kv_batched, int32_t T,
                                                     int32_t T_audio_max, int32_t n_batch, bool use_flash);
VoxtralStepBatchGraph build_step_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                               const VoxtralHParams& hp, const causal_lm::KvCache& kv_batched,
                                               int32_t max_n_kv, int32_t n_batch, bool use_flash);

}  // namespace transcribe::voxtral

// The granite compute graphs: the conformer encoder, the windowed query-transformer
// projector, and the decoder's prefill and one-token step, single and batched. Builders
// only add nodes to a descriptor-only context handed in by the caller; the callers
// allocate, fill the inputs and compute. A refused build logs its message and returns a
// record without graph.
#pragma once

#include <cstdint>

#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/granite_conformer.h"
#include "speech/models/granite/hparams.h"
#include "speech/models/granite/weights.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::granite {

struct GraniteEncoderOutputs {
  ggml_tensor* mel_in = nullptr;           // "enc.mel_in" F32 [I, T_e]
  ggml_tensor* attention_dists = nullptr;  // "enc.attention_dists" I32 [S*S]
  ggml_tensor* last_block_mask = nullptr;  // "enc.last_block_mask" F32 [S, S, n_b]
  ggml_tensor* zero_pad = nullptr;         // "enc.zero_pad" F32 [E, n_b*S - T_e], when needed
  ggml_tensor* out = nullptr;              // "enc.out" [E_p, T_e]
  ggml_cgraph* graph = nullptr;
  // input-linear output, blocks 0, L_e / 2 and L_e - 1, then enc.out again
  ggml_tensor* taps[5] = {};
  int32_t n_blocks = 0;
  int32_t last_len = 0;
  granite_conformer::EncoderInputs inputs;  // the four inputs above, for filling
};

struct GraniteProjectorOutputs {
  ggml_tensor* enc_in = nullptr;       // "proj.enc_in" F32 [E_p, T_e]
  ggml_tensor* enc_pad = nullptr;      // "proj.enc_pad" F32 [E_p, pad], when pad > 0
  ggml_tensor* qformer_out = nullptr;  // "proj.qformer.out" [Q, q, n_w]
  ggml_tensor* out = nullptr;          // "proj.out" [T, n_audio]
  ggml_tensor* tap = nullptr;          // proj.out again
  ggml_cgraph* graph = nullptr;
  int32_t n_windows = 0;
  int32_t n_audio = 0;
  int32_t pad = 0;
};

GraniteEncoderOutputs build_encoder_graph(ggml_context* ctx, const GraniteWeights& w,
                                          const GraniteHParams& hp, int32_t n_frames);
GraniteProjectorOutputs build_projector_graph(ggml_context* ctx, const GraniteWeights& w,
                                              const GraniteHParams& hp, int32_t n_frames);
// Multi-head attention without mask: queries [h*N, L_q, n_w], keys and values
// [h*N, L_k, n_w] -> [h*N, L_q, n_w], scores scaled by 1/sqrt(h).
ggml_tensor* qformer_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int n_heads,
                               int head_dim);

struct GranitePrefillOutputs {
  ggml_tensor* input_ids = nullptr;       // "dec.input_ids" I32 [M]
  ggml_tensor* audio_features = nullptr;  // "dec.audio_features" F32 [T, n_audio]
  ggml_tensor* positions = nullptr;       // "dec.positions" I32 [M]
  ggml_tensor* attn_mask = nullptr;       // "dec.attn_mask" F16 [M, M]
  ggml_tensor* logits = nullptr;          // "dec.logits_raw" [V]
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block_taps[3] = {};  // layers 0, L_d / 2, L_d - 1
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_tap = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_prompt = 0;
  int32_t n_audio = 0;
  int32_t n_prefix = 0;
  int32_t n_suffix = 0;
};

using GraniteStepOutputs = causal_lm::StepGraph;

using GraniteBatchedPrefillOutputs = causal_lm::BatchedPromptGraph;
using GraniteBatchedStepOutputs = causal_lm::BatchedStepGraph;

GranitePrefillOutputs build_prefill_graph(ggml_context* ctx, const GraniteWeights& w,
                                          const GraniteHParams& hp, const causal_lm::KvCache& kv,
                                          int32_t n_prompt, int32_t n_audio, int32_t n_prefix,
                                          int32_t n_suffix, bool use_flash);
GraniteStepOutputs build_step_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                    const causal_lm::KvCache& kv, int32_t max_n_kv, bool use_flash);
GraniteBatchedPrefillOutputs build_prefill_batched_graph(ggml_context* ctx, const GraniteWeights& w,
                                                         const GraniteHParams& hp,
                                                         const causal_lm::KvCache& kv, int32_t n_prompt,
                                                         int32_t n_audio_max, int32_t n, bool use_flash);
GraniteBatchedStepOutputs build_step_batched_graph(ggml_context* ctx, const GraniteWeights& w,
                                                   const GraniteHParams& hp, const causal_lm::KvCache& kv,
                                                   int32_t max_n_kv, int32_t n, bool use_flash);

}  // namespace transcribe::granite

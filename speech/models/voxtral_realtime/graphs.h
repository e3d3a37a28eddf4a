// The voxtral_realtime compute graphs: the causal encoder with its projector (a whole clip,
// several clips at once, or a stream's chunks with convolution and key/value caches), the
// time conditioning of the decoder's feed-forward norms, and the decoder's prefill, step,
// verify and batched graphs. Builders only add nodes to a descriptor-only context; the
// callers allocate, upload and compute. Every builder that refuses logs why and returns a
// record without a graph.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/causal_lm.h"
#include "speech/models/voxtral_realtime/hparams.h"
#include "speech/models/voxtral_realtime/weights.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::voxtral_realtime {

// A graph of `nodes` nodes; null after "voxtral_realtime <what>: graph alloc failed".
ggml_cgraph* new_graph(ggml_context* ctx, int nodes, const char* what);

struct Model;
struct Session;

// Encoder frames of T_mel mel frames (the second convolution has stride 2).
inline int64_t encoder_frames(int64_t T_mel) {
  return T_mel < 2 ? 0 : (T_mel - 2) / 2 + 1;
}

struct EncoderGraph {
  ggml_tensor* mel = nullptr;        // "enc.mel.in" F32 [M, T_mel]
  ggml_tensor* positions = nullptr;  // "enc.positions" I32 [T_enc]
  ggml_tensor* mask = nullptr;       // "enc.attn_mask" F16 [T_enc, T_enc]
  ggml_tensor* embedder_out = nullptr;
  std::vector<ggml_tensor*> block_outputs;
  ggml_tensor* enc_out = nullptr;
  ggml_tensor* output = nullptr;  // "proj.out" [H, n_audio]
  ggml_cgraph* graph = nullptr;
  int32_t T_enc = 0;
  int32_t n_audio = 0;
};

struct EncoderBatchGraph {
  ggml_tensor* mel = nullptr;        // "enc.mel.in.batched" F32 [M, T_mel, B]
  ggml_tensor* positions = nullptr;  // I32 [T_enc]
  ggml_tensor* mask = nullptr;       // F16 [T_enc, T_enc]
  ggml_tensor* output = nullptr;     // "proj.out.batched" [H, n_audio, B]
  ggml_cgraph* graph = nullptr;
  int32_t T_enc = 0;
  int32_t n_audio = 0;
};

struct EmbedderChunkGraph {
  ggml_tensor* mel = nullptr;          // "enc.mel.chunk.in" F32 [M, n_new]
  ggml_tensor* conv0_cache = nullptr;  // F32 [M, 2]
  ggml_tensor* conv1_cache = nullptr;  // F32 [D, 1]
  ggml_tensor* conv1_next = nullptr;   // [D, 1]
  ggml_tensor* output = nullptr;       // [D, n_new / 2]
  ggml_cgraph* graph = nullptr;
};

struct EncoderChunkGraph {
  ggml_tensor* embed_in = nullptr;   // F32 [D, n_new]
  ggml_tensor* positions = nullptr;  // I32 [n_new]
  ggml_tensor* mask = nullptr;       // F16 [read_len, n_new]
  ggml_tensor* enc_out = nullptr;    // [D, n_new]
  ggml_tensor* output = nullptr;     // [H, n_new / downsample_factor]
  ggml_cgraph* graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t T_mel,
                                 bool use_flash);
EncoderBatchGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                              int32_t T_mel, int32_t B, bool use_flash);
EmbedderChunkGraph build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                              int32_t n_new);
EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& enc_kv, int32_t n_new,
                                            int32_t write_slot, int32_t read_start, int32_t read_len,
                                            bool use_flash);
// Moves the encoder cache rows write_slot - keep .. write_slot - 1 of every layer to rows
// 0 .. keep - 1 (keys, then values).
void compact_encoder_kv(Session& session, const Model& model, int32_t keep, int32_t write_slot);

// Host helpers shared by the run paths: the sliding-window mask of the whole-clip encoder
// (0 where 0 <= query - key < window, -inf elsewhere), T rows of T.
std::vector<uint16_t> encoder_window_mask(int32_t T, int32_t window);
// Writes that mask into `mask` (F16 [T, T]) a block of rows at a time: a long clip's mask is
// as large as its attention scores, and a whole copy on the host would double it.
void upload_encoder_window_mask(ggml_tensor* mask, int32_t T, int32_t window);

// Bakes "ada.scale_all" for `n_delay` delay tokens (nothing when already baked for it).
transcribe_status time_condition(Session& session, const Model& model, int32_t n_delay);

struct PrefillGraph {
  ggml_tensor* ids = nullptr;        // "dec.input_ids" I32 [T]
  ggml_tensor* audio = nullptr;      // "dec.audio_in" F32 [H, T]
  ggml_tensor* positions = nullptr;  // "dec.positions" I32 [T]
  ggml_tensor* mask = nullptr;       // "dec.attn_mask" F16 [T, T]
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* mid_out = nullptr;
  ggml_tensor* last_out = nullptr;  // null when the last layer is the middle one
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits = nullptr;  // "dec.logits_raw" [V] or "dec.logits_all" [V, T]
  ggml_cgraph* graph = nullptr;
};

struct StepGraph {
  ggml_tensor* id = nullptr;        // I32 [1]
  ggml_tensor* audio = nullptr;     // F32 [H, 1]
  ggml_tensor* position = nullptr;  // I32 [1]
  ggml_tensor* kv_idx = nullptr;    // I64 [1]
  ggml_tensor* mask = nullptr;      // F16 [max_n_kv, 1]
  ggml_tensor* logits = nullptr;    // [V]
  ggml_tensor* argmax = nullptr;    // I32 [1]
  ggml_cgraph* graph = nullptr;
};

// Token rows through the decoder against the cache, with the logits and argmax of each:
// the verify pass (T rows of one clip) and the batched step (one row of each of B clips).
struct TokenRowsGraph {
  ggml_tensor* ids = nullptr;        // I32 [T] or [B]
  ggml_tensor* audio = nullptr;      // F32 [H, T] or [H, B]
  ggml_tensor* positions = nullptr;  // I32 [T] or [B]
  ggml_tensor* kv_idx = nullptr;     // I64 [T] or [1, B]
  ggml_tensor* mask = nullptr;       // F16 [max_n_kv, T] or [max_n_kv, 1, 1, B]
  ggml_tensor* logits = nullptr;     // [V, T] or [V, B]
  ggml_tensor* argmax = nullptr;     // I32 [T] or [B]
  ggml_cgraph* graph = nullptr;
};
using VerifyGraph = TokenRowsGraph;
using StepBatchGraph = TokenRowsGraph;

struct PrefillBatchGraph : TokenRowsGraph {
  ggml_tensor* last_idx = nullptr;  // I32 [1, B]; ids [T, B], audio [H, T * B], positions [T],
                                    // mask [T, T], kv_idx [T, B], logits [V, B], argmax [B]
};

// `ada` is the session's "ada.scale_all", or null to use each layer's own norm weight.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                 const causal_lm::KvCache& kv, ggml_tensor* ada, int32_t T, bool use_flash,
                                 bool all_logits);
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                           const causal_lm::KvCache& kv, ggml_tensor* ada, int32_t max_n_kv, bool use_flash);
VerifyGraph build_verify_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                               const causal_lm::KvCache& kv, ggml_tensor* ada, int32_t T_verify,
                               int32_t max_n_kv, bool use_flash);
PrefillBatchGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                              const causal_lm::KvCache& kv, ggml_tensor* ada,
                                              int32_t T_prompt, int32_t B, bool use_flash);
StepBatchGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                        const causal_lm::KvCache& kv, ggml_tensor* ada, int32_t max_n_kv,
                                        int32_t B, bool use_flash);

}  // namespace transcribe::voxtral_realtime

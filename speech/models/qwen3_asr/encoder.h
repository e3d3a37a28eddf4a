// The qwen3_asr audio encoder: the log-mel spectrogram cut into chunks of 2 x n_window
// frames, three stride-2 convolutions per chunk, a linear layer, positions that restart
// in every chunk, pre-norm transformer blocks attending over the whole utterance, a final
// layer norm and a two-layer projector to the decoder's width. Builders only add nodes to
// a descriptor-only context; the encoder passes allocate, upload and compute.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/include/transcribe.h"
#include "speech/models/qwen3_asr/hparams.h"
#include "speech/models/qwen3_asr/weights.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::qwen3_asr {

struct QwenAsrModel;
struct QwenAsrSession;

// How one utterance's frames fall into chunks; every field 0 when there is no chunk.
struct QwenAsrChunkPlan {
  int32_t n_frames = 0;
  int32_t chunk_frames = 0;
  int32_t n_chunks = 0;
  int32_t last_frames = 0;       // frames of the last chunk, 1 .. chunk_frames
  int32_t tokens_per_chunk = 0;  // audio tokens of a full chunk after the convolutions
  int32_t last_tokens = 0;
  int32_t padded_tokens = 0;
  int32_t valid_tokens = 0;  // T_enc
};

QwenAsrChunkPlan make_chunk_plan(int32_t n_frames, const QwenAsrHParams& hp);

// Tokens a chunk of `frames` frames gives after three stride-2 convolutions of padding 1.
int32_t tokens_after_convs(int32_t frames);

// Chunk after chunk, mel bin after mel bin, chunk_frames floats each; frames past the end
// of the utterance are zero. `mel` holds n_mels rows of n_frames. `out` must hold
// chunk_frames * n_mels * n_chunks floats.
void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_frames, const QwenAsrChunkPlan& plan,
                     float* out);

// n_positions rows of `width`: sines then cosines of p * exp(-j * ln(max_timescale) / (half - 1)).
std::vector<float> sinusoid_positions(int32_t width, int32_t n_positions, double max_timescale);

// T_enc x T_enc zeros: every token sees every token of its utterance.
std::vector<float> full_attention_mask(const QwenAsrChunkPlan& plan);

struct QwenAsrEncoderGraph {
  ggml_tensor* mel_in = nullptr;        // "enc.mel_in" F32 [chunk_frames, bins, 1, N]
  ggml_tensor* pos_emb_in = nullptr;    // "enc.pos_emb.in" F32 [C, W]
  ggml_tensor* attn_mask_in = nullptr;  // "enc.attn_mask.in" [T, T], F16 with flash
  ggml_tensor* output = nullptr;        // "enc.proj.out" [O, T]
  ggml_tensor* subsample_out = nullptr;
  ggml_tensor* pos_add_out = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_last_out = nullptr;  // only with more than one block
  ggml_tensor* ln_post_out = nullptr;
  ggml_cgraph* graph = nullptr;
  QwenAsrChunkPlan plan;
};

struct QwenAsrEncoderGraphBatched {
  ggml_tensor* mel_in = nullptr;        // F32 [chunk_frames, bins, 1, B * n_chunks_max]
  ggml_tensor* pos_emb_in = nullptr;    // F32 [C, W]
  ggml_tensor* attn_mask_in = nullptr;  // [Tu, Tu, 1, B], F16 with flash
  ggml_tensor* output = nullptr;        // [O, Tu, B]
  ggml_cgraph* graph = nullptr;
  int32_t n_batch = 0;
  int32_t n_chunks_max = 0;
  int32_t tokens_per_chunk = 0;
  int32_t tokens_per_utterance = 0;  // Tu
};

QwenAsrEncoderGraph build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                        const QwenAsrChunkPlan& plan, bool use_flash);
QwenAsrEncoderGraphBatched build_encoder_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                       const QwenAsrHParams& hp, int32_t n_chunks_max,
                                                       int32_t n_batch, bool use_flash);

// One pre-norm transformer block over x [C, T] or [C, T, B] under an additive mask.
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const QwenAsrEncoderBlock& w,
                           int32_t width, int32_t n_heads, bool use_flash);

// Where the single encoder pass spent its time (microseconds), for the perf breakdown.
struct EncodeTimings {
  int64_t build_us = 0;  // chunk plan to the start of the compute
  int64_t d2h_us = 0;    // reading the embeddings back
  size_t d2h_floats = 0;
};

// The run slot's encoder pass: front end into the session's mel buffer (its time is the
// session's front-end timing), the graph (its compute time the session's encode timing),
// and T_enc rows of output_dim values into the session's encoder output. 0, 1, 4, 7 or
// the front end's status, after the message.
transcribe_status encode_one(QwenAsrSession& session, const QwenAsrModel& model, const float* samples,
                             int32_t n_samples, int32_t& t_enc, EncodeTimings& timings);

// Every utterance of a batch through one graph. Utterances without samples, with a failed
// front end or without chunks stay invalid; embeddings[i] gets T_enc[i] rows of
// output_dim values for the valid ones. The front-end and encoder wall times are added to
// the accumulators (microseconds). 0, or 4 when the graph cannot be built or computed.
transcribe_status encode_all_batched(QwenAsrSession& session, const QwenAsrModel& model,
                                     const float* const* samples, const int32_t* n_samples, int32_t n,
                                     std::vector<uint8_t>& valid, std::vector<std::vector<float>>& embeddings,
                                     std::vector<int32_t>& t_enc, int64_t& mel_us, int64_t& encode_us);

}  // namespace transcribe::qwen3_asr

// The FastConformer encoder graph of the parakeet family: subsampling by 8, optional
// x-scaling and speaker kernels, the conformer layers and the optional prompt MLP. The
// builders only describe the graph in the caller's metadata context; the host contents of
// its position table and masks are filled by the functions below after allocation.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "speech/core/conformer.h"
#include "speech/models/parakeet/hparams.h"
#include "speech/models/parakeet/weights.h"

namespace transcribe::parakeet {

// The flash-attention setting of a session as the key/value type of the attention.
constexpr int kKvTypeF32 = 0;
constexpr int kKvTypeF16 = 1;
constexpr int kKvTypeAuto = 43;
int kv_type_for_flash_setting(int32_t flash_attn);

// The conformer layers' settings the whole and the cache-aware streaming encoder share: the
// model's shape and context limits, the key/value type (one of the above), flash attention and
// the direct-kernel switches. Each graph adds its masks and attention style.
ConformerConfig layer_config(const ParakeetHparams& hp, int kv_type, bool flash, bool direct_pw,
                             bool direct_dw);

// A window of buffered streaming, in encoder frames.
struct EncoderWindow {
  int32_t left = 0;
  int32_t chunk = 0;
  int32_t right = 0;
  int32_t valid = 0;  // encoder frames of real audio
};

struct EncoderGraphOptions {
  bool batch_masks = false;          // used only with batch >= 2
  bool speaker_supervision = false;  // used only with batch 1
  int32_t n_keep = 0;
};

struct ParakeetEncoderGraph {
  // Inputs (absent when the build did not need them).
  ggml_tensor* mel = nullptr;                  // "mel.in" [frames, mels, 1, B]
  ggml_tensor* pos_emb = nullptr;              // "pos_emb.in" [D, L]
  ggml_tensor* chunk_mask = nullptr;           // "attn.chunked_mask.in" [T', T']
  ggml_tensor* conv_pad_mask = nullptr;        // "conv.pad_mask.in" [T']
  ggml_tensor* att_pad_mask = nullptr;         // "attn.pad_mask.in" [T', 1, 1, B]
  ggml_tensor* conv_pad_mask_batch = nullptr;  // "conv.pad_mask.batch.in" [T', 1, B]
  ggml_tensor* pre_masks[3] = {nullptr, nullptr, nullptr};
  ggml_tensor* prompt_one_hot = nullptr;  // "prompt.one_hot.in" [num_prompts, T', B]
  ggml_tensor* spk_mask = nullptr;
  ggml_tensor* bg_mask = nullptr;
  ggml_tensor* keep = nullptr;  // "mt_keep.in"

  // Outputs.
  ggml_tensor* output = nullptr;  // final [D, T', B]
  ggml_tensor* pre_encode_out = nullptr;
  ggml_tensor* block0_taps[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  ggml_tensor* mid_out = nullptr;
  ggml_tensor* last_out = nullptr;
  ggml_tensor* enc_final = nullptr;  // before the prompt MLP
  ggml_tensor* prompt_out = nullptr;
  std::vector<ggml_tensor*> layer_outputs;

  ggml_cgraph* graph = nullptr;
  bool chunk_mask_used = false;
  int32_t pos_center = 0;  // P0 of the position table
};

// Cache tensors of cache-aware streaming, per layer. The builder reads the inputs and
// records the outputs it creates; the caller copies the outputs back after computing.
struct StreamCacheIO {
  std::vector<ggml_tensor*> channel_in;  // [D, T_cache]
  std::vector<ggml_tensor*> time_in;     // [K_conv, D]
  std::vector<ggml_tensor*> k_in;        // [D, T_cache], optional
  std::vector<ggml_tensor*> v_in;
  std::vector<ggml_tensor*> time_out;
  std::vector<ggml_tensor*> channel_out;
  std::vector<ggml_tensor*> k_out;
  std::vector<ggml_tensor*> v_out;
  // Per-layer position projections [head_dim, P, n_heads] made for a table of `pos_proj_len`
  // rows; a graph whose table has that length reads them instead of projecting again.
  std::vector<ggml_tensor*> pos_proj;
  int32_t pos_proj_len = -1;
};

ParakeetEncoderGraph build_parakeet_encoder_graph(ggml_context* ctx, const ParakeetWeights& w,
                                                  const ParakeetHparams& hp, int32_t n_mel_frames,
                                                  int kv_type, const char* backend_name,
                                                  const EncoderWindow* window, int32_t batch,
                                                  const EncoderGraphOptions& options);

// One chunk of cache-aware streaming: `n_mel_chunk_frames` frames (pre-encode cache
// included), `drop_extra` leading encoder frames dropped, the layers reading and writing
// the caches. The chunk mask input is [T_cache + T, T], the position table [D, T_cache + 2T - 1]
// (absent when the caches' position projections were made for that length).
ParakeetEncoderGraph build_parakeet_stream_encoder_graph(ggml_context* ctx, const ParakeetWeights& w,
                                                         const ParakeetHparams& hp,
                                                         int32_t n_mel_chunk_frames, int32_t drop_extra,
                                                         StreamCacheIO& caches, int kv_type,
                                                         const char* backend_name,
                                                         bool speaker_masks = false);

ggml_tensor* apply_speaker_kernels(ggml_context* ctx, ggml_tensor* x,
                                   const std::vector<SpeakerKernel>& kernels, bool apply,
                                   ggml_tensor* spk_mask, ggml_tensor* bg_mask);

// After computing a graph built with dumping on: the pre-encode output, the taps of layer 0,
// the middle and last layers, "enc.final" and the prompted output; and every layer's output
// (group "encoder.block.bisect"). Nothing when dumping is off.
void dump_encoder(const ParakeetEncoderGraph& g, int n_layers);
void dump_encoder_layers(const ParakeetEncoderGraph& g);

// Host contents of the inputs, row-major in ggml order (innermost first).
// Row j holds position center - j: sines and cosines interleaved.
void fill_position_table(std::vector<float>& out, int32_t d_model, int32_t rows, int32_t center);
// Chunks of right + 1 frames, left / chunk chunks of left context; 0 open, -inf closed.
void fill_chunk_mask(std::vector<float>& out, int32_t T, int32_t left, int32_t right);
// Rows of padded frames (at or past `valid`) open only their own key.
void build_window_mask(std::vector<float>& out, int32_t T, int32_t left, int32_t chunk, int32_t right,
                       int32_t valid);

}  // namespace transcribe::parakeet

// The conformer encoder both granite families share: log-mel frames stacked in pairs, the
// block-local Shaw attention tables, one encoder block (half-step feed-forwards around the
// block attention and the convolution module, then a post norm) and the load-time folding
// of the convolution module's batch normalisation into a per-channel scale and shift.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "speech/include/transcribe.h"

struct ggml_backend;
struct ggml_backend_buffer;

namespace transcribe {

class MelFrontend;

namespace granite_conformer {

// The 34 tensors of one encoder block, in the files' order.
struct EncoderLayer {
  ggml_tensor* ff1_norm_w = nullptr;
  ggml_tensor* ff1_norm_b = nullptr;
  ggml_tensor* ff1_up_w = nullptr;
  ggml_tensor* ff1_up_b = nullptr;
  ggml_tensor* ff1_down_w = nullptr;
  ggml_tensor* ff1_down_b = nullptr;
  ggml_tensor* attn_norm_w = nullptr;
  ggml_tensor* attn_norm_b = nullptr;
  ggml_tensor* attn_q_w = nullptr;
  ggml_tensor* attn_kv_w = nullptr;
  ggml_tensor* attn_out_w = nullptr;
  ggml_tensor* attn_out_b = nullptr;
  ggml_tensor* attn_rel_pos = nullptr;  // [D, 2P + 1]
  ggml_tensor* conv_norm_w = nullptr;
  ggml_tensor* conv_norm_b = nullptr;
  ggml_tensor* conv_pw1_w = nullptr;  // [1, E, 2 E X]
  ggml_tensor* conv_pw1_b = nullptr;
  ggml_tensor* conv_dw_w = nullptr;  // [K, 1, E X]
  ggml_tensor* bn_w = nullptr;
  ggml_tensor* bn_b = nullptr;
  ggml_tensor* bn_mean = nullptr;
  ggml_tensor* bn_var = nullptr;
  ggml_tensor* conv_pw2_w = nullptr;  // [1, E X, E]
  ggml_tensor* conv_pw2_b = nullptr;
  ggml_tensor* bn_scale = nullptr;  // folded at load, on the CPU backend
  ggml_tensor* bn_shift = nullptr;
  ggml_tensor* ff2_norm_w = nullptr;
  ggml_tensor* ff2_norm_b = nullptr;
  ggml_tensor* ff2_up_w = nullptr;
  ggml_tensor* ff2_up_b = nullptr;
  ggml_tensor* ff2_down_w = nullptr;
  ggml_tensor* ff2_down_b = nullptr;
  ggml_tensor* post_norm_w = nullptr;
  ggml_tensor* post_norm_b = nullptr;
};

// What every block of one encoder graph shares: the attention's input tables and geometry.
struct BlockInputs {
  ggml_tensor* zero_pad = nullptr;  // [E, n_blocks * S - T], null when T fills the blocks
  ggml_tensor* dists = nullptr;     // I32 [S * S]
  ggml_tensor* mask = nullptr;      // F32 [S, S, n_blocks]
  int n_heads = 1;
  int head_dim = 1;
  int block_size = 1;  // S
  int n_blocks = 1;
  int n_frames = 1;  // T
  int conv_kernel = 1;
};

// Intermediate results of one block, for debug taps; any pointer may be null.
struct BlockTaps {
  ggml_tensor** post_ff1 = nullptr;
  ggml_tensor** post_attn = nullptr;
  ggml_tensor** post_conv = nullptr;
  ggml_tensor** post_ff2 = nullptr;
};

// One block over x [E, T]; null when the attention needs padding but has no pad tensor
// (the attention has logged it).
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& layer,
                           const BlockInputs& in, const BlockTaps* taps);

// Entry (i, j), row-major with i outer, is P + i - j: the position-table row of query i and
// key j of one block. Empty when S < 1.
std::vector<int32_t> attention_dists(int32_t block_size, int32_t max_pos);

// S x S zeros; when 0 < valid < S every row holds -infinity from column `valid` on, so the
// padded keys of a short last block get no weight.
std::vector<float> last_block_mask(int32_t block_size, int32_t valid);

// The whole [S, S, n_blocks] mask input: zeros, the last block from last_block_mask.
std::vector<float> block_masks(int32_t block_size, int32_t n_blocks, int32_t last_valid);

// Log-mel features stacked in pairs: row r holds every bin of frame 2r, then every bin of
// frame 2r + 1; an odd last frame is dropped. 0; 1 for no samples or fewer than two
// frames; the front end's status; 4 after "<family>: mel buffer stride (%d) < expected
// frames (%d)".
transcribe_status mel_stack_pairs(const MelFrontend& frontend, const float* samples, int32_t n_samples,
                                  int n_threads, const char* family, std::vector<float>& rows,
                                  int32_t& n_rows);

// Folds every layer's batch normalisation (epsilon 1e-5) into F32 scale and shift vectors of
// `channels` values, made in a context and buffer of their own on `backend` (handed to the
// caller, who frees them) and stored in each layer's bn_scale / bn_shift. Nothing is made
// for no layers. 0, or 7 after "<family>: BatchNorm-fusion context|buffer allocation failed
// — out of memory.".
transcribe_status fuse_batch_norm(std::vector<EncoderLayer>& layers, int64_t channels, ggml_backend* backend,
                                  const char* family, ggml_context** out_ctx,
                                  ggml_backend_buffer** out_buffer);

}  // namespace granite_conformer
}  // namespace transcribe

// The conformer encoder shared by the two granite speech families: stacked log-mel input,
// blocks of half-step feed-forwards around block-local Shaw attention and a convolution
// module whose batch norm is folded at load, the host tables that feed the attention, and
// the CTC feedback in the middle of the stack. Builders only add nodes.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/gguf_load.h"
#include "speech/core/mel_frontend.h"
#include "speech/core/tensor_store.h"
#include "speech/include/transcribe.h"

namespace transcribe::granite_conformer {

struct LayerWeights {
  // feed-forward 1
  ggml_tensor* ff1_norm_w = nullptr;
  ggml_tensor* ff1_norm_b = nullptr;
  ggml_tensor* ff1_up_w = nullptr;  // [E, E*F]
  ggml_tensor* ff1_up_b = nullptr;
  ggml_tensor* ff1_down_w = nullptr;  // [E*F, E]
  ggml_tensor* ff1_down_b = nullptr;
  // attention
  ggml_tensor* attn_norm_w = nullptr;
  ggml_tensor* attn_norm_b = nullptr;
  ggml_tensor* attn_q_w = nullptr;   // [E, H*D]
  ggml_tensor* attn_kv_w = nullptr;  // [E, 2*H*D], keys first
  ggml_tensor* attn_out_w = nullptr;
  ggml_tensor* attn_out_b = nullptr;
  ggml_tensor* rel_pos = nullptr;  // [D, 2*P + 1]
  // convolution module
  ggml_tensor* conv_norm_w = nullptr;
  ggml_tensor* conv_norm_b = nullptr;
  ggml_tensor* pw1_w = nullptr;  // [1, E, 2*E*X]
  ggml_tensor* pw1_b = nullptr;
  ggml_tensor* dw_w = nullptr;  // [K, 1, E*X]
  ggml_tensor* bn_w = nullptr;
  ggml_tensor* bn_b = nullptr;
  ggml_tensor* bn_mean = nullptr;
  ggml_tensor* bn_var = nullptr;
  ggml_tensor* pw2_w = nullptr;  // [1, E*X, E]
  ggml_tensor* pw2_b = nullptr;
  ggml_tensor* bn_scale = nullptr;  // folded at load; the graphs read only these two
  ggml_tensor* bn_shift = nullptr;
  // feed-forward 2
  ggml_tensor* ff2_norm_w = nullptr;
  ggml_tensor* ff2_norm_b = nullptr;
  ggml_tensor* ff2_up_w = nullptr;
  ggml_tensor* ff2_up_b = nullptr;
  ggml_tensor* ff2_down_w = nullptr;
  ggml_tensor* ff2_down_b = nullptr;
  // post norm
  ggml_tensor* post_norm_w = nullptr;
  ggml_tensor* post_norm_b = nullptr;
};

struct LayerDims {
  int64_t hidden = 0;          // E
  int64_t n_heads = 0;         // H
  int64_t head_dim = 0;        // D
  int64_t ff_mult = 0;         // F
  int64_t conv_kernel = 0;     // K
  int64_t conv_expansion = 0;  // X
  int64_t max_pos_emb = 0;     // P
};

// Binds "enc.blocks.<index>.*". The families spell a sub-layer's tensors with `sep`
// between group and name ("ff1.up" or "ff1_up", "conv.bn" or "conv_bn"); the norms are
// spelt alike. Lookup order: feed-forward 1, attention, convolution module (batch norm
// after the depthwise kernel), feed-forward 2, post norm.
void bind_layer(TensorLookup& t, const LayerDims& dims, int index, char sep, LayerWeights& l);

// Folds each layer's batch norm into a per-channel scale w / sqrt(v + 1e-5) and shift
// b - m * scale, in a context and buffer of their own on `backend` (handed to the caller,
// who frees them). 0, or 7 after "<label>: BatchNorm-fusion ... out of memory.".
transcribe_status fuse_batch_norm(std::vector<LayerWeights>& layers, int64_t channels, ggml_backend_t backend,
                                  const char* label, TensorStore& out);

// Entry (i, j), i outer: P + i - j, the position-table row of query i against key j.
std::vector<int32_t> attention_dists(int32_t block_size, int32_t max_pos_emb);
// S x S zeros, query outer; when 0 < r < S every key column j >= r is -inf.
std::vector<float> last_block_mask(int32_t block_size, int32_t last_len);
// n_b masks: all zero but the last, which is last_block_mask(S, r).
std::vector<float> block_masks(int32_t block_size, int32_t n_blocks, int32_t last_len);

// Log-mel features with consecutive frames paired: row i holds every bin of frame 2i then
// every bin of frame 2i + 1; an odd last frame is dropped. 0; 1 without samples or with
// fewer than two frames; 4 after "<label>: mel buffer stride ..."; or the front-end's status.
transcribe_status mel_stack_pairs(const MelFrontend& frontend, const float* samples, int32_t n_samples,
                                  int n_threads, const char* label, std::vector<float>& rows,
                                  int32_t& n_rows);

// The encoder's inputs for T_e stacked rows: "enc.mel_in" F32 [I, T_e],
// "enc.attention_dists" I32 [S*S], "enc.last_block_mask" F32 [S, S, n_b] and, only when the
// blocks overhang the rows, "enc.zero_pad" F32 [E, n_b*S - T_e].
struct EncoderInputs {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* attention_dists = nullptr;
  ggml_tensor* last_block_mask = nullptr;
  ggml_tensor* zero_pad = nullptr;
  int32_t n_blocks = 0;
  int32_t last_len = 0;
};
EncoderInputs make_encoder_inputs(ggml_context* ctx, int64_t input_dim, int64_t hidden, int32_t block_size,
                                  int32_t n_rows);
// Uploads the rows and the tables into allocated inputs.
void fill_encoder_inputs(const EncoderInputs& in, const float* rows, int32_t block_size, int32_t max_pos_emb);

struct BlockConfig {
  int32_t n_heads = 1;
  int32_t head_dim = 1;
  int32_t conv_kernel = 1;
  int32_t block_size = 1;
  const EncoderInputs* inputs = nullptr;
};

// The running sum after each residual step of a block, for tensor dumps.
struct BlockSteps {
  ggml_tensor* post_ff1 = nullptr;
  ggml_tensor* post_attn = nullptr;
  ggml_tensor* post_conv = nullptr;
  ggml_tensor* post_ff2 = nullptr;
};

// One block on x [E, T_e]: feed-forward 1, attention, convolution module, feed-forward 2,
// each added to x (the feed-forwards at half weight), then the post norm; epsilon 1e-5
// throughout. Null when the attention needs the zero pad and there is none. `steps`, when
// given, receives the sums after the four residual steps.
ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const BlockConfig& cfg,
                   BlockSteps* steps = nullptr);

// x + bypass(softmax(ctc_proj(x))), the softmax over the CTC classes.
ggml_tensor* ctc_feedback(ggml_context* ctx, ggml_tensor* x, ggml_tensor* proj_w, ggml_tensor* proj_b,
                          ggml_tensor* bypass_w, ggml_tensor* bypass_b);

}  // namespace transcribe::granite_conformer

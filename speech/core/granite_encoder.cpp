/*
 * Builds conformer blocks as ggml nodes and prepares what they need on the host: paired log-mel
 * rows, distance indices, block masks and folded batch-norm vectors. fuse_batch_norm has to set
 * bn_scale and bn_shift before encoder_block, whose convolution module applies them. The tables
 * are returned as plain vectors and not uploaded here; their sizes and row order must match the
 * dists and mask tensors in BlockInputs. No state is kept between calls, and a graph's geometry
 * travels in BlockInputs.
 */
#include "speech/core/granite_encoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "speech/core/conformer.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"
#include "speech/core/mel_frontend.h"

namespace transcribe::granite_conformer {
namespace {

constexpr float kNormEps = 1e-5f;
// Added to the variance before the square root, so a channel whose running variance is zero still
// gets a finite scale.
constexpr float kBatchNormEps = 1e-5f;

// A null slot means that step is not wanted. Only a pointer is recorded and no node is added, so
// tapping leaves the graph unchanged.
void tap(ggml_tensor** slot, ggml_tensor* t) {
  if (slot != nullptr) *slot = t;
}

// LN, pointwise 1, gated linear unit, depthwise convolution over time, folded batch norm,
// SiLU, pointwise 2 (its bias included).
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, int kernel) {
  const int64_t e = x->ne[0];
  const int64_t t = x->ne[1];
  // The depthwise kernel has one filter per channel, so its last dimension is E * X. Both
  // pointwise weights must agree with it, or their reshapes fail on the element count.
  const int64_t inner = l.conv_dw_w->ne[2];
  ggml_tensor* u = layer_norm(ctx, x, l.conv_norm_w, l.conv_norm_b);
  u = linear(ctx, u, ggml_reshape_2d(ctx, l.conv_pw1_w, e, 2 * inner), l.conv_pw1_b, true);  // [2 EX, T]
  ggml_tensor* a = ggml_view_2d(ctx, u, inner, t, u->nb[1], 0);
  // The upper half of the channels gates the lower half. With inner = 6 each frame holds 12
  // values, and 0 to 5 are multiplied by the sigmoid of 6 to 11.
  ggml_tensor* b = ggml_view_2d(ctx, u, inner, t, u->nb[1], static_cast<size_t>(inner) * u->nb[0]);
  u = ggml_mul(ctx, a, ggml_sigmoid(ctx, b));
  u = ggml_cont(ctx, ggml_transpose(ctx, u));  // [T, EX]
  // kernel has to equal the weight's first dimension for the reshape to hold. It also has to be
  // odd to keep T: 7 taps pad 3 frames at both ends, and the residual add in encoder_block relies
  // on the unchanged length.
  u = conv1d_depthwise(ctx, ggml_reshape_3d(ctx, l.conv_dw_w, kernel, 1, inner), u, 1, (kernel - 1) / 2, 1);
  u = ggml_reshape_2d(ctx, u, u->ne[0], inner);
  u = ggml_silu(ctx, channel_affine(ctx, u, l.bn_scale, l.bn_shift));
  u = ggml_cont(ctx, ggml_transpose(ctx, u));  // [EX, T]
  return linear(ctx, u, ggml_reshape_2d(ctx, l.conv_pw2_w, inner, l.conv_pw2_w->ne[2]), l.conv_pw2_b, true);
}

}  // namespace

ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, const BlockInputs& in,
                           const BlockTaps* taps) {
  x = conformer_ff_half_residual(ctx, x, l.ff1_norm_w, l.ff1_norm_b, l.ff1_up_w, l.ff1_up_b, l.ff1_down_w,
                                 l.ff1_down_b);
  if (taps != nullptr) tap(taps->post_ff1, x);
  ShawAttentionWeights aw;
  aw.norm_w = l.attn_norm_w;
  aw.norm_b = l.attn_norm_b;
  aw.query_w = l.attn_q_w;
  aw.kv_w = l.attn_kv_w;
  aw.rel_table = l.attn_rel_pos;
  aw.out_w = l.attn_out_w;
  aw.out_b = l.attn_out_b;
  // The frame and block counts come from BlockInputs and not from x, so n_frames has to be the T
  // of x.
  ggml_tensor* att = shaw_block_attn(ctx, x, in.zero_pad, in.dists, in.mask, aw, in.n_heads, in.head_dim,
                                     kNormEps, in.block_size, in.n_blocks, in.n_frames);
  // When this returns null, post_ff1 may already have been tapped while the later slots keep their
  // old values.
  if (att == nullptr) return nullptr;
  x = ggml_add(ctx, x, att);
  if (taps != nullptr) tap(taps->post_attn, x);
  x = ggml_add(ctx, x, conv_module(ctx, x, l, in.conv_kernel));
  if (taps != nullptr) tap(taps->post_conv, x);
  x = conformer_ff_half_residual(ctx, x, l.ff2_norm_w, l.ff2_norm_b, l.ff2_up_w, l.ff2_up_b, l.ff2_down_w,
                                 l.ff2_down_b);
  if (taps != nullptr) tap(taps->post_ff2, x);
  return layer_norm(ctx, x, l.post_norm_w, l.post_norm_b);
}

std::vector<int32_t> attention_dists(int32_t block_size, int32_t max_pos) {
  if (block_size < 1) return {};
  const size_t s = static_cast<size_t>(block_size);
  std::vector<int32_t> out(s * s);
  // S = 2 and P = 3 give 3, 2, 4, 3. The diagonal is P, a step to a later key lowers the index by
  // one and a step to a later query raises it.
  for (int32_t i = 0; i < block_size; ++i)
    for (int32_t j = 0; j < block_size; ++j)
      out[static_cast<size_t>(i) * s + static_cast<size_t>(j)] = max_pos + i - j;
  return out;
}

std::vector<float> last_block_mask(int32_t block_size, int32_t valid) {
  if (block_size < 1) return {};
  const size_t s = static_cast<size_t>(block_size);
  std::vector<float> out(s * s, 0.0f);
  // With S = 5 and valid = 3, columns 3 and 4 are masked in all five rows. The rows of padded
  // queries get the same treatment as the others, and valid > 0 leaves them a finite entry.
  if (valid > 0 && valid < block_size)
    for (size_t i = 0; i < s; ++i)
      for (size_t j = static_cast<size_t>(valid); j < s; ++j)
        out[i * s + j] = -std::numeric_limits<float>::infinity();
  return out;
}

std::vector<float> block_masks(int32_t block_size, int32_t n_blocks, int32_t last_valid) {
  if (block_size < 1 || n_blocks < 1) return {};
  const size_t per = static_cast<size_t>(block_size) * static_cast<size_t>(block_size);
  std::vector<float> out(per * static_cast<size_t>(n_blocks), 0.0f);
  const std::vector<float> last = last_block_mask(block_size, last_valid);
  // Counting back one mask from the end finds the last block; with n_blocks = 1 that is the whole
  // buffer.
  std::copy(last.begin(), last.end(), out.end() - static_cast<std::ptrdiff_t>(per));
  return out;
}

transcribe_status mel_stack_pairs(const MelFrontend& frontend, const float* samples, int32_t n_samples,
                                  int n_threads, const char* family, std::vector<float>& rows,
                                  int32_t& n_rows) {
  n_rows = 0;
  if (samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;
  int bins = 0;
  int frames = 0;
  const transcribe_status st =
      frontend.compute(samples, static_cast<size_t>(n_samples), mel, bins, frames, n_threads);
  if (st != TRANSCRIBE_OK) return st;
  if (frames % 2 != 0) --frames;
  if (frames < 2 || bins < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The buffer is laid out one band after another, and its size gives the spacing. It can exceed
  // frames, which was just rounded down to even, but a smaller value would make the reads below
  // run into the next band.
  const size_t stride = mel.size() / static_cast<size_t>(bins);
  if (stride < static_cast<size_t>(frames)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: mel buffer stride (%d) < expected frames (%d)", family,
               static_cast<int>(stride), frames);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int32_t n = frames / 2;
  const size_t width = 2 * static_cast<size_t>(bins);
  rows.assign(static_cast<size_t>(n) * width, 0.0f);
  for (int32_t r = 0; r < n; ++r) {
    float* row = rows.data() + static_cast<size_t>(r) * width;
    for (int b = 0; b < bins; ++b) {
      const float* band = mel.data() + static_cast<size_t>(b) * stride;
      // With 3 bins and a stride of 4, row 1 takes indices 2, 6, 10 into its first half and 3, 7,
      // 11 into its second.
      row[b] = band[2 * static_cast<size_t>(r)];
      row[static_cast<size_t>(bins) + static_cast<size_t>(b)] = band[2 * static_cast<size_t>(r) + 1];
    }
  }
  n_rows = n;
  return TRANSCRIBE_OK;
}

transcribe_status fuse_batch_norm(std::vector<EncoderLayer>& layers, int64_t channels, ggml_backend* backend,
                                  const char* family, ggml_context** out_ctx,
                                  ggml_backend_buffer** out_buffer) {
  *out_ctx = nullptr;
  *out_buffer = nullptr;
  // Both outputs are already null here, so an empty model is a success with nothing to free.
  if (layers.empty()) return TRANSCRIBE_OK;
  ggml_init_params params{layers.size() * 2 * ggml_tensor_overhead() + 256, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "%s: BatchNorm-fusion context allocation failed \xE2\x80\x94 out of memory.", family);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // The new tensors are held aside until they have values, so a failed buffer allocation leaves
  // the layers' bn_scale and bn_shift as they were.
  std::vector<std::pair<ggml_tensor*, ggml_tensor*>> made;
  made.reserve(layers.size());
  for (size_t i = 0; i < layers.size(); ++i)
    made.emplace_back(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels),
                      ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels));
  ggml_backend_buffer* buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buffer == nullptr) {
    // ctx has not been handed out yet, so it is released here and the caller still sees null
    // outputs.
    ggml_free(ctx);
    log_printf(TRANSCRIBE_LOG_ERROR,
               "%s: BatchNorm-fusion buffer allocation failed \xE2\x80\x94 out of memory.", family);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const size_t n = static_cast<size_t>(channels);
  std::vector<float> w(n), b(n), mean(n), var(n), scale(n), shift(n);
  for (size_t i = 0; i < layers.size(); ++i) {
    EncoderLayer& l = layers[i];
    ggml_backend_tensor_get(l.bn_w, w.data(), 0, n * sizeof(float));
    ggml_backend_tensor_get(l.bn_b, b.data(), 0, n * sizeof(float));
    ggml_backend_tensor_get(l.bn_mean, mean.data(), 0, n * sizeof(float));
    ggml_backend_tensor_get(l.bn_var, var.data(), 0, n * sizeof(float));
    for (size_t c = 0; c < n; ++c) {
      // Moves the mean subtraction into the shift. Ignoring epsilon, w = 3, b = 0.5, mean = 2 and
      // var = 4 give scale 1.5 and shift -2.5, so x = 4 maps to 3.5, the same as 3 * (4 - 2) / 2 +
      // 0.5.
      scale[c] = w[c] / std::sqrt(var[c] + kBatchNormEps);
      shift[c] = std::fma(-mean[c], scale[c], b[c]);
    }
    ggml_backend_tensor_set(made[i].first, scale.data(), 0, n * sizeof(float));
    ggml_backend_tensor_set(made[i].second, shift.data(), 0, n * sizeof(float));
    // The layers only point into ctx and its buffer, so both must outlive the graphs that use
    // these layers.
    l.bn_scale = made[i].first;
    l.bn_shift = made[i].second;
  }
  *out_ctx = ctx;
  *out_buffer = buffer;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite_conformer

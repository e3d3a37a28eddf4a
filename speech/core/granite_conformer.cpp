/*
 * Turns audio into paired log-mel rows and builds the ggml nodes of the conformer blocks that
 * consume them. At load, bind_layer fills a LayerWeights from the tensor lookup, then
 * fuse_batch_norm reads its four batch-norm tensors and adds the scale and shift that the
 * convolution module applies, so both come before block. For each input, mel_stack_pairs yields
 * the row count that make_encoder_inputs turns into block geometry, which block reads through
 * BlockConfig. fill_encoder_inputs uploads host data, so it has to wait until the graph's tensors
 * are allocated, and it needs the same block size as make_encoder_inputs.
 */
#include "speech/core/granite_conformer.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "ggml-alloc.h"
#include "speech/core/conformer.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"

namespace transcribe::granite_conformer {
namespace {

// Goes to the attention; the fold in fuse_batch_norm spells out its own 1e-5, so changing one
// leaves the other as it is.
constexpr float kEps = 1e-5f;

// LN, pointwise 1, gated linear unit, depthwise convolution over time, folded batch norm,
// SiLU, pointwise 2; x [E, T] -> [E, T].
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, int32_t kernel) {
  const int64_t e = x->ne[0];
  const int64_t inner = w.pw2_w->ne[1];  // E * X
  ggml_tensor* y = layer_norm(ctx, x, w.conv_norm_w, w.conv_norm_b);
  // A convolution of width 1 is a matrix product per frame, so dropping the leading 1 of the
  // kernel's shape lets linear do the work. The output is twice the inner width because the gate
  // below halves it.
  y = linear(ctx, y, ggml_reshape_2d(ctx, w.pw1_w, e, 2 * inner), w.pw1_b, true);  // [2*E*X, T]
  ggml_tensor* a = ggml_view_2d(ctx, y, inner, y->ne[1], y->nb[1], 0);
  // The gate half begins inner elements into each frame, while the row stride stays that of the
  // full width. With E = 4 and X = 2, inner is 8, y is 16 wide and g starts at element 8, byte 32
  // in F32.
  ggml_tensor* g = ggml_view_2d(ctx, y, inner, y->ne[1], y->nb[1], static_cast<size_t>(inner) * y->nb[0]);
  y = ggml_mul(ctx, a, ggml_sigmoid(ctx, g));                                         // [E*X, T]
  // ggml_transpose only swaps strides, so ggml_cont writes a contiguous copy with time first, the
  // axis the depthwise kernel slides along.
  y = ggml_cont(ctx, ggml_transpose(ctx, y));                                         // [T, E*X]
  // Padding both ends by (K - 1) / 2 keeps T for an odd kernel: K = 15 pads 7, and T + 14 - 14 =
  // T. An even K would come out one frame short and no longer match x in the residual add.
  y = conv1d_depthwise(ctx, w.dw_w, y, 1, (kernel - 1) / 2, 1);                       // [T, E*X, 1]
  y = ggml_silu(ctx, channel_affine(ctx, y, w.bn_scale, w.bn_shift));                 // per channel
  y = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, y->ne[0], inner)));  // [E*X, T]
  return linear(ctx, y, ggml_reshape_2d(ctx, w.pw2_w, inner, e), w.pw2_b, true);
}

}  // namespace

void bind_layer(TensorLookup& t, const LayerDims& d, int index, char sep, LayerWeights& l) {
  const int64_t e = d.hidden, f = d.hidden * d.ff_mult, hd = d.n_heads * d.head_dim;
  const int64_t inner = d.hidden * d.conv_expansion;
  char prefix[128];
  std::snprintf(prefix, sizeof prefix, "enc.blocks.%d.", index);
  // "<group><sep><name>.<suffix>", or "<group>.<suffix>" for an empty name.
  auto name = [&](const char* group, const char* sub, const char* suffix) {
    // With index 3 and sep '_', ("ff1", "up", "weight") gives enc.blocks.3.ff1_up.weight, while
    // ("norm_ff1", "", "weight") gives enc.blocks.3.norm_ff1.weight whatever sep is.
    std::string s(prefix);
    s += group;
    if (sub[0] != '\0') {
      s += sep;
      s += sub;
    }
    s += '.';
    s += suffix;
    return s;
  };
  // Shapes are in ggml order, fastest axis first, so a matrix taking E values to E*F is listed as
  // {e, f}.
  l.ff1_norm_w = t.get(name("norm_ff1", "", "weight"), kF32Types, {e});
  l.ff1_norm_b = t.get(name("norm_ff1", "", "bias"), kF32Types, {e});
  l.ff1_up_w = t.get(name("ff1", "up", "weight"), kMatrixTypes, {e, f});
  l.ff1_up_b = t.get(name("ff1", "up", "bias"), kF32Types, {f});
  l.ff1_down_w = t.get(name("ff1", "down", "weight"), kMatrixTypes, {f, e});
  l.ff1_down_b = t.get(name("ff1", "down", "bias"), kF32Types, {e});
  l.attn_norm_w = t.get(name("norm_attn", "", "weight"), kF32Types, {e});
  l.attn_norm_b = t.get(name("norm_attn", "", "bias"), kF32Types, {e});
  l.attn_q_w = t.get(name("attn", "q", "weight"), kMatrixTypes, {e, hd});
  // Keys and values share one matrix, hence the doubled output width.
  l.attn_kv_w = t.get(name("attn", "kv", "weight"), kMatrixTypes, {e, 2 * hd});
  l.attn_out_w = t.get(name("attn", "out", "weight"), kMatrixTypes, {hd, e});
  l.attn_out_b = t.get(name("attn", "out", "bias"), kF32Types, {e});
  // Rows 0 to 2P stand for the relative distances -P to P; attention_dists adds P to a distance to
  // get its row.
  l.rel_pos = t.get(name("attn", "rel_pos_emb", "weight"), kMatrixTypes, {d.head_dim, 2 * d.max_pos_emb + 1});
  l.conv_norm_w = t.get(name("norm_conv", "", "weight"), kF32Types, {e});
  l.conv_norm_b = t.get(name("norm_conv", "", "bias"), kF32Types, {e});
  l.pw1_w = t.get(name("conv", "pointwise1", "weight"), kConvTypes, {1, e, 2 * inner});
  l.pw1_b = t.get(name("conv", "pointwise1", "bias"), kF32Types, {2 * inner});
  l.dw_w = t.get(name("conv", "depthwise", "weight"), kConvTypes, {d.conv_kernel, 1, inner});
  // fuse_batch_norm copies the bytes of these four tensors straight into float arrays, so another
  // element type would be misread there.
  l.bn_w = t.get(name("conv", "bn", "weight"), kF32Types, {inner});
  l.bn_b = t.get(name("conv", "bn", "bias"), kF32Types, {inner});
  l.bn_mean = t.get(name("conv", "bn", "running_mean"), kF32Types, {inner});
  l.bn_var = t.get(name("conv", "bn", "running_var"), kF32Types, {inner});
  l.pw2_w = t.get(name("conv", "pointwise2", "weight"), kConvTypes, {1, inner, e});
  l.pw2_b = t.get(name("conv", "pointwise2", "bias"), kF32Types, {e});
  l.ff2_norm_w = t.get(name("norm_ff2", "", "weight"), kF32Types, {e});
  l.ff2_norm_b = t.get(name("norm_ff2", "", "bias"), kF32Types, {e});
  l.ff2_up_w = t.get(name("ff2", "up", "weight"), kMatrixTypes, {e, f});
  l.ff2_up_b = t.get(name("ff2", "up", "bias"), kF32Types, {f});
  l.ff2_down_w = t.get(name("ff2", "down", "weight"), kMatrixTypes, {f, e});
  l.ff2_down_b = t.get(name("ff2", "down", "bias"), kF32Types, {e});
  l.post_norm_w = t.get(name("norm_post", "", "weight"), kF32Types, {e});
  l.post_norm_b = t.get(name("norm_post", "", "bias"), kF32Types, {e});
}

transcribe_status fuse_batch_norm(std::vector<LayerWeights>& layers, int64_t channels, ggml_backend_t backend,
                                  const char* label, TensorStore& out) {
  if (layers.empty()) return TRANSCRIBE_OK;
  // Room for the metadata of two tensors per layer plus some slack. The last field is no_alloc, so
  // the values live in the backend buffer made below and not in this context.
  ggml_init_params params{layers.size() * 2 * ggml_tensor_overhead() + 256, nullptr, true};
  out.ctx.reset(backend != nullptr ? ggml_init(params) : nullptr);
  if (out.ctx == nullptr) {
    log_printf(LOG_ERROR, "%s: BatchNorm-fusion context allocation failed \xE2\x80\x94 out of memory.",
               label);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Both tensors of every layer must exist before the buffer is allocated, since the allocation
  // covers what the context holds at that moment.
  for (LayerWeights& l : layers) {
    l.bn_scale = ggml_new_tensor_1d(out.ctx.get(), GGML_TYPE_F32, channels);
    l.bn_shift = ggml_new_tensor_1d(out.ctx.get(), GGML_TYPE_F32, channels);
  }
  out.buffer.reset(ggml_backend_alloc_ctx_tensors(out.ctx.get(), backend));
  if (out.buffer == nullptr) {
    log_printf(LOG_ERROR, "%s: BatchNorm-fusion buffer allocation failed \xE2\x80\x94 out of memory.", label);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const size_t n = static_cast<size_t>(channels);
  const size_t bytes = n * sizeof(float);
  std::vector<float> w(n), b(n), m(n), v(n), scale(n), shift(n);
  for (LayerWeights& l : layers) {
    // The weights may sit in device memory, so they are copied to host vectors through the
    // backend. channels has to equal the length of these tensors.
    ggml_backend_tensor_get(l.bn_w, w.data(), 0, bytes);
    ggml_backend_tensor_get(l.bn_b, b.data(), 0, bytes);
    ggml_backend_tensor_get(l.bn_mean, m.data(), 0, bytes);
    ggml_backend_tensor_get(l.bn_var, v.data(), 0, bytes);
    for (size_t c = 0; c < n; ++c) {
      // Batch norm with stored statistics is w * (x - m) / sqrt(v + eps) + b, which is linear in x
      // and collapses to x * scale + shift. Leaving epsilon aside, w = 2, b = 1, m = 3 and v =
      // 0.25 give scale 4 and shift 1 - 12 = -11; x = 3.5 then yields 3 either way.
      scale[c] = w[c] / std::sqrt(v[c] + 1e-5f);
      shift[c] = std::fma(-m[c], scale[c], b[c]);
    }
    ggml_backend_tensor_set(l.bn_scale, scale.data(), 0, bytes);
    ggml_backend_tensor_set(l.bn_shift, shift.data(), 0, bytes);
  }
  return TRANSCRIBE_OK;
}

// For s = 3 and p = 5 the rows are 5 4 3, 6 5 4 and 7 6 5. Values span p - (s - 1) to p + (s - 1),
// so they fit a table of 2p + 1 rows only while s - 1 <= p.
std::vector<int32_t> attention_dists(int32_t s, int32_t p) {
  std::vector<int32_t> out(static_cast<size_t>(s) * static_cast<size_t>(s));
  for (int32_t i = 0; i < s; ++i)
    for (int32_t j = 0; j < s; ++j) out[static_cast<size_t>(i) * s + j] = p + i - j;
  return out;
}

// With s = 4 and r = 1 each row is 0, -inf, -inf, -inf. The r > 0 test keeps a row from being -inf
// throughout, which would turn a softmax into NaN; r = s is a full block and masks nothing.
std::vector<float> last_block_mask(int32_t s, int32_t r) {
  std::vector<float> out(static_cast<size_t>(s) * static_cast<size_t>(s), 0.0f);
  if (r > 0 && r < s)
    for (int32_t i = 0; i < s; ++i)
      for (int32_t j = r; j < s; ++j) out[static_cast<size_t>(i) * s + j] = -INFINITY;
  return out;
}

std::vector<float> block_masks(int32_t s, int32_t n_blocks, int32_t r) {
  const size_t per = static_cast<size_t>(s) * static_cast<size_t>(s);
  std::vector<float> out(per * static_cast<size_t>(n_blocks > 0 ? n_blocks : 0), 0.0f);
  // The last mask starts at per * (n_blocks - 1), which would lie before the buffer for zero
  // blocks, so the empty vector is returned first.
  if (n_blocks < 1) return out;
  const std::vector<float> last = last_block_mask(s, r);
  std::copy(last.begin(), last.end(), out.begin() + static_cast<std::ptrdiff_t>(per * (n_blocks - 1)));
  return out;
}

// n_rows is zeroed on entry and set at the very end, so it is nonzero only on success; rows keeps
// its old contents on the error paths.
transcribe_status mel_stack_pairs(const MelFrontend& frontend, const float* samples, int32_t n_samples,
                                  int n_threads, const char* label, std::vector<float>& rows,
                                  int32_t& n_rows) {
  n_rows = 0;
  if (samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;
  int bins = 0;
  int frames = 0;
  const transcribe_status st =
      frontend.compute(samples, static_cast<size_t>(n_samples), mel, bins, frames, n_threads);
  if (st != TRANSCRIBE_OK) return st;
  frames -= frames % 2;
  if (frames < 2 || bins < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // mel is stored band after band. The distance between bands comes from the buffer size because
  // frames may be smaller, as it is once an odd frame has been dropped.
  const size_t stride = mel.size() / static_cast<size_t>(bins);
  if (stride < static_cast<size_t>(frames)) {
    log_printf(LOG_ERROR, "%s: mel buffer stride (%d) < expected frames (%d)", label,
               static_cast<int>(stride), frames);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int32_t n = frames / 2;
  const size_t width = 2 * static_cast<size_t>(bins);
  rows.assign(static_cast<size_t>(n) * width, 0.0f);
  for (int32_t i = 0; i < n; ++i) {
    float* row = rows.data() + static_cast<size_t>(i) * width;
    for (int32_t half = 0; half < 2; ++half) {
      const size_t t = 2 * static_cast<size_t>(i) + half;
      // With 2 bins and a stride of 5, row 1 is mel[2], mel[7], mel[3], mel[8]: both bins of frame
      // 2, then both of frame 3.
      for (int j = 0; j < bins; ++j) row[static_cast<size_t>(half) * bins + j] = mel[j * stride + t];
    }
  }
  n_rows = n;
  return TRANSCRIBE_OK;
}

EncoderInputs make_encoder_inputs(ggml_context* ctx, int64_t input_dim, int64_t hidden, int32_t s,
                                  int32_t n_rows) {
  EncoderInputs in;
  // Rounds up, so a partial block counts as a whole one. For 450 rows and s = 200 there are 3
  // blocks, last_len is 50 and the pad is 150; 400 rows give 2 blocks, last_len 200 and no pad
  // tensor.
  in.n_blocks = (n_rows + s - 1) / s;
  in.last_len = n_rows - s * (in.n_blocks - 1);
  in.mel_in = mark_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, input_dim, n_rows), "enc.mel_in");
  in.attention_dists =
      mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(s) * s), "enc.attention_dists");
  in.last_block_mask =
      mark_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, s, s, in.n_blocks), "enc.last_block_mask");
  const int64_t pad = static_cast<int64_t>(in.n_blocks) * s - n_rows;
  if (pad > 0) in.zero_pad = mark_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden, pad), "enc.zero_pad");
  return in;
}

void fill_encoder_inputs(const EncoderInputs& in, const float* rows, int32_t s, int32_t p) {
  // The byte count comes from the tensor, so rows must hold at least input_dim * n_rows floats.
  ggml_backend_tensor_set(in.mel_in, rows, 0, ggml_nbytes(in.mel_in));
  const std::vector<int32_t> dists = attention_dists(s, p);
  ggml_backend_tensor_set(in.attention_dists, dists.data(), 0, dists.size() * sizeof(int32_t));
  const std::vector<float> masks = block_masks(s, in.n_blocks, in.last_len);
  ggml_backend_tensor_set(in.last_block_mask, masks.data(), 0, masks.size() * sizeof(float));
  if (in.zero_pad != nullptr) {
    // Allocation does not promise cleared memory, so the padding is written explicitly.
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(in.zero_pad)), 0.0f);
    ggml_backend_tensor_set(in.zero_pad, zeros.data(), 0, zeros.size() * sizeof(float));
  }
}

ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const BlockConfig& cfg,
                   BlockSteps* steps) {
  // Takes the sums when the caller passes no steps, so the assignments below need no null checks.
  BlockSteps local;
  BlockSteps& out = steps != nullptr ? *steps : local;
  x = conformer_ff_half_residual(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_up_w, w.ff1_up_b, w.ff1_down_w,
                                 w.ff1_down_b);
  out.post_ff1 = x;
  ShawAttentionWeights aw;
  aw.norm_w = w.attn_norm_w;
  aw.norm_b = w.attn_norm_b;
  aw.query_w = w.attn_q_w;
  aw.kv_w = w.attn_kv_w;
  aw.rel_table = w.rel_pos;
  aw.out_w = w.attn_out_w;
  aw.out_b = w.attn_out_b;
  const EncoderInputs& in = *cfg.inputs;
  ggml_tensor* att =
      shaw_block_attn(ctx, x, in.zero_pad, in.attention_dists, in.last_block_mask, aw, cfg.n_heads,
                      cfg.head_dim, kEps, cfg.block_size, in.n_blocks, static_cast<int>(x->ne[1]));
  // Has to be caught before ggml_add uses it. post_ff1 is already set by now, so steps can be
  // partly filled when block returns null.
  if (att == nullptr) return nullptr;
  x = ggml_add(ctx, x, att);
  out.post_attn = x;
  x = ggml_add(ctx, x, conv_module(ctx, x, w, cfg.conv_kernel));
  out.post_conv = x;
  x = conformer_ff_half_residual(ctx, x, w.ff2_norm_w, w.ff2_norm_b, w.ff2_up_w, w.ff2_up_b, w.ff2_down_w,
                                 w.ff2_down_b);
  out.post_ff2 = x;
  // The post norm replaces the running sum and is not added to it, so post_ff2 holds the value
  // before normalisation.
  return layer_norm(ctx, x, w.post_norm_w, w.post_norm_b);
}

ggml_tensor* ctc_feedback(ggml_context* ctx, ggml_tensor* x, ggml_tensor* proj_w, ggml_tensor* proj_b,
                          ggml_tensor* bypass_w, ggml_tensor* bypass_b) {
  // proj_w maps E to the class count and bypass_w maps it back to E, so the sum keeps x's shape.
  // ggml_soft_max normalises along the first dimension, here the classes of one frame.
  ggml_tensor* probs = ggml_soft_max(ctx, linear(ctx, x, proj_w, proj_b, false));
  return ggml_add(ctx, x, linear(ctx, probs, bypass_w, bypass_b, false));
}

}  // namespace transcribe::granite_conformer

/*
 * Describes the encoder and CTC head as a ggml graph; nothing is computed here. Mel frames pass a
 * dense layer, two strided convolutions and a second dense layer, then the conformer blocks, a
 * final norm and the vocabulary projection. The returned struct holds the inputs the caller has to
 * fill before computing: the mel data, the positions, the optional padding masks and a batch-norm
 * scale and shift for each block. It also collects named intermediate tensors as taps.
 */
#include "speech/models/medasr/encoder_graph.h"

#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/env.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"
#include "speech/core/rotary_attention.h"

namespace transcribe::medasr {
namespace {

// Upper bound on graph nodes; ggml asserts when a graph outgrows it, so deeper models or more
// operations per block may need a larger value.
constexpr size_t kGraphNodes = 8192;

ggml_tensor* keep(MedAsrEncoderGraph& g, ggml_tensor* t, const std::string& name) {
  g.taps.push_back(debug_keep_named(t, name.c_str()));
  return t;
}

// ggml_norm works along the first dimension, so channels must come first here. There is no bias
// term, and a null weight leaves the plain normalized values.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, float eps) {
  ggml_tensor* y = ggml_norm(ctx, x, eps);
  return weight != nullptr ? ggml_mul(ctx, y, weight) : y;
}

// a·x + b·y, leaving out factors of exactly 1.
ggml_tensor* weighted_sum(ggml_context* ctx, ggml_tensor* x, float a, ggml_tensor* y, float b) {
  if (a != 1.0f) x = ggml_scale(ctx, x, a);
  if (b != 1.0f) y = ggml_scale(ctx, y, b);
  return ggml_add(ctx, x, y);
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* up, ggml_tensor* down) {
  return mul_mat_marked(ctx, down, ggml_silu(ctx, mul_mat_marked(ctx, up, x)));
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, const MedAsrBlock& b, const MedAsrHParams& hp,
                       ggml_tensor* positions, ggml_tensor* mask, bool flash) {
  const int64_t d = hp.hidden;
  const int64_t heads = hp.n_heads;
  // Head width comes from hidden / n_heads, which loading has checked to be exact and even.
  const int64_t hd = d / heads;
  const int64_t t = x->ne[1];
  const int64_t batch = x->ne[2];
  auto project = [&](ggml_tensor* w) {
    // Time lands in the third dimension, where ggml's rotary operation expects one position per
    // index.
    return ggml_reshape_4d(ctx, mul_mat_marked(ctx, w, x), hd, heads, t, batch);
  };
  auto rope = [&](ggml_tensor* m) { return rope_neox(ctx, m, positions, hp.max_pos_emb, hp.rope_theta); };
  ggml_tensor* q = rope(project(b.attn_q));
  ggml_tensor* k = rope(project(b.attn_k));
  // Only queries and keys are rotated; values carry no position.
  ggml_tensor* v = project(b.attn_v);
  return mul_mat_marked(ctx, b.attn_o, multi_head_attention(ctx, q, k, v, mask, flash));
}

}  // namespace

MedAsrEncoderGraph medasr_build_encoder(ggml_context* ctx, const MedAsrTensors& w, const MedAsrHParams& hp,
                                        int T, const std::string& backend_name, int batch, bool masks) {
  MedAsrEncoderGraph g;
  if (ctx == nullptr || T < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
               static_cast<void*>(ctx), T);
    return g;
  }
  // A batch of zero or less is built as one.
  const int64_t B = std::max(batch, 1);
  const float eps = hp.layer_norm_eps;
  g.mel_in = mark_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_mels, T, 1, B), "mel.in");

  ggml_tensor* x = ggml_reshape_3d(ctx, g.mel_in, hp.num_mels, T, B);
  x = ggml_relu(ctx, linear(ctx, x, w.dense0_w, w.dense0_b, true));  // [hidden, T, B]
  // The convolutions run over time, so time has to be the first dimension; ggml_cont makes the
  // permuted view contiguous.
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));              // [T, hidden, B]
  auto conv = [&](ggml_tensor* in, ggml_tensor* k, ggml_tensor* bias) {
    ggml_tensor* y = conv1d_im2col(ctx, k, in, hp.sub_stride, 0, 1);
    // Shaped [1, channels], the bias broadcasts over time and batch.
    return ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0])));
  };
  // Unpadded, so each pass shortens the sequence: with kernel 5 and stride 2, 100 frames become
  // 48, then 22. medasr_encoder_frames computes the same count and must stay in step.
  x = conv(conv(x, w.conv0_w, w.conv0_b), w.conv1_w, w.conv1_b);  // [T_enc, channels, B]
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));           // [channels, T_enc, B]
  ggml_tensor* dense1 = w.dense1_w;
  // A weight in another type, such as a quantized one, is expanded to F32 within the graph before
  // the product.
  if (dense1->type != GGML_TYPE_F32 && dense1->type != GGML_TYPE_F16)
    dense1 = ggml_cast(ctx, dense1, GGML_TYPE_F32);
  x = keep(g, linear(ctx, x, dense1, w.dense1_b, true), "enc.subsampling.out");
  const int64_t t_enc = x->ne[1];

  const size_t n = w.blocks.size();
  if (n > 0) g.positions = mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_enc), "enc.positions");
  // A single item has no padding to hide. The batch dimension is fourth in the attention mask and
  // third in the convolution mask, which follows the [time, channels, batch] layout.
  if (batch > 1 && masks && n > 0) {
    g.attn_pad_mask = mark_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_enc, 1, 1, B), "enc.attn_pad_mask");
    g.conv_pad_mask = mark_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_enc, 1, B, 1), "enc.conv_pad_mask");
  }
  bool flash = true;
  bool unused = true;
  apply_flash_env(flash, unused);
  ConformerConfig cfg;
  cfg.d_model = hp.hidden;
  cfg.n_heads = hp.n_heads;
  cfg.conv_kernel = hp.conv_kernel;
  cfg.direct_pw = use_direct_conv_pw(backend_name.c_str());
  cfg.direct_dw = true;
  cfg.conv_mask = g.conv_pad_mask;
  // The padding totals kernel - 1, which preserves the frame count that the residual sum with L
  // needs. An even kernel gets the extra frame on the right: 32 gives 15 and 16.
  cfg.conv_pad_left = (hp.conv_kernel - 1) / 2;
  cfg.conv_pad_right = hp.conv_kernel - 1 - cfg.conv_pad_left;
  cfg.conv_layer_norm = false;
  for (size_t i = 0; i < n; ++i) {
    const MedAsrBlock& b = w.blocks[i];
    const std::string p = "enc.block." + std::to_string(i);
    // The fused values from fuse_batch_norm live in host vectors, not in weight tensors, so they
    // enter as inputs; entry i of bn_scale and bn_shift belongs to block i.
    ggml_tensor* scale =
        mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hp.hidden), (p + ".conv_bn.scale").c_str());
    ggml_tensor* shift =
        mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hp.hidden), (p + ".conv_bn.bias").c_str());
    g.bn_scale.push_back(scale);
    g.bn_shift.push_back(shift);
    // Each block has two weighted feed-forward steps, with attention and the convolution module
    // between them. Every step normalizes its own input, while the residual branch takes the
    // unnormalized tensor.
    ggml_tensor* C = weighted_sum(ctx, x, hp.ff_residual_w0,
                                  feed_forward(ctx, norm(ctx, x, b.norm_ff1, eps), b.ff1_up, b.ff1_down),
                                  hp.ff_residual_w1);
    ggml_tensor* L = ggml_add(
        ctx, C, attention(ctx, norm(ctx, C, b.norm_attn, eps), b, hp, g.positions, g.attn_pad_mask, flash));
    ConformerLayerWeights cw;
    cw.pw1_w = b.pw1;
    cw.dw_w = b.dw;
    cw.pw2_w = b.pw2;
    cw.bn_scale = scale;
    cw.bn_shift = shift;
    ggml_tensor* P = conformer_conv_module(ctx, norm(ctx, L, b.norm_conv, eps), cw, cfg);
    ggml_tensor* Q = weighted_sum(ctx, L, hp.conv_residual_w0, P, hp.conv_residual_w1);
    ggml_tensor* U = weighted_sum(ctx, Q, hp.ff_residual_w0,
                                  feed_forward(ctx, norm(ctx, Q, b.norm_ff2, eps), b.ff2_up, b.ff2_down),
                                  hp.ff_residual_w1);
    // The block's last norm covers the whole sum, and its result is the next block's input.
    x = norm(ctx, U, b.norm_post, eps);
    if (i == 0) {
      keep(g, C, "enc.block.0.post_ff1");
      keep(g, L, "enc.block.0.post_attn");
      keep(g, Q, "enc.block.0.post_conv");
      keep(g, U, "enc.block.0.post_ff2");
    }
    keep(g, x, p + ".out");
  }
  g.out_norm = keep(g, norm(ctx, x, w.out_norm, eps), "enc.out_norm.out");
  // The head is stored as a convolution kernel of width 1, [1, hidden, vocab]; dropping the
  // leading 1 gives the matrix for an equivalent linear layer.
  ggml_tensor* proj = ggml_reshape_2d(ctx, w.ctc_w, hp.hidden, hp.vocab_size);
  g.logits_raw = tensor_set_name(linear(ctx, g.out_norm, proj, w.ctc_b, true), "enc.ctc_logits.raw");
  // Marking it as an output keeps the allocator from reusing its memory for later nodes, so it can
  // still be read after the run.
  ggml_set_output(g.logits_raw);
  g.logits = keep(g, ggml_cont(ctx, ggml_permute(ctx, g.logits_raw, 1, 0, 2, 3)), "enc.ctc_logits");
  ggml_set_output(g.logits);
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "medasr encoder: ggml_new_graph_custom failed");
    // The tensor fields are already set at this point, so callers must test graph itself to detect
    // failure.
    return g;
  }
  // Expanding from the logits pulls in everything they depend on, including the raw logits and the
  // final norm.
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

}  // namespace transcribe::medasr

/*
 * Describes the encoder computation as a ggml graph: two stride-2 convolutions shorten the mel
 * input about four times, then each conformer block applies a half feed-forward, rotary attention,
 * convolution, another half feed-forward and a norm. Nothing is computed here; the returned struct
 * carries the input tensors the caller must fill, the outputs to read and the tensors kept for
 * dumps. Masks exist only for batches, and the lengths used for them must agree with what the
 * convolutions produce.
 */
#include "speech/models/gigaam/encoder_graph.h"

#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"
#include "speech/core/rotary_attention.h"

namespace transcribe::gigaam {
namespace {

// Node capacity of the graph. ggml aborts when a graph outgrows it, so extra operations per block
// have to fit in here.
constexpr size_t kGraphNodes = 8192;
constexpr float kRopeBase = 5000.0f;

// Records the kept tensor for dumping but returns t itself, so a call can wrap an expression
// without changing the data flow.
ggml_tensor* keep(GigaamEncoderGraph& g, ggml_tensor* t, const std::string& name) {
  g.taps.push_back(debug_keep_named(t, name.c_str()));
  return t;
}

// Stride-2 convolution over time with its bias, ReLU and an optional valid mask.
ggml_tensor* subsample_stage(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int pad,
                             ggml_tensor* mask) {
  ggml_tensor* y = conv1d_im2col(ctx, w, x, 2, pad, 1);  // [T', C, B]
  // The bias of C values becomes [1, C] so that it broadcasts over time and batch. The mask, [T',
  // 1, B], broadcasts over channels and zeroes padded frames before the next stage can mix them
  // into valid ones.
  y = ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0])));
  return mask != nullptr ? ggml_mul(ctx, y, mask) : y;
}

// Rotary self-attention: keys and queries come from the rotated input, values from the
// input itself.
ggml_tensor* rotary_attention(ggml_context* ctx, ggml_tensor* a, const ConformerLayerWeights& w,
                              const GigaamHParams& hp, ggml_tensor* positions, ggml_tensor* mask,
                              bool flash) {
  const int64_t d = hp.d_model;
  const int64_t heads = hp.n_heads;
  const int64_t hd = d / heads;
  const int64_t t = a->ne[1];
  const int64_t batch = a->ne[2];
  // Rotation acts on the input itself, before the query and key projections. The input is cut into
  // heads for it and then joined back to width d, because q_w and k_w expect full-width rows.
  ggml_tensor* r = rope_neox(ctx, ggml_reshape_4d(ctx, a, hd, heads, t, batch), positions, 0, kRopeBase);
  r = ggml_reshape_3d(ctx, r, d, t, batch);
  auto heads_of = [&](ggml_tensor* m) { return ggml_reshape_4d(ctx, m, hd, heads, t, batch); };
  ggml_tensor* q = heads_of(linear(ctx, r, w.q_w, w.q_b, true));
  ggml_tensor* k = heads_of(linear(ctx, r, w.k_w, w.k_b, true));
  ggml_tensor* v = heads_of(linear(ctx, a, w.v_w, w.v_b, true));
  return linear(ctx, multi_head_attention(ctx, q, k, v, mask, flash), w.out_w, w.out_b, true);
}

}  // namespace

// Rounds a quarter of the length up, the same result as halving with rounding up twice: 10 mel
// frames give 5, then 3, and (10 - 1) / 4 + 1 is also 3. No input gives 0.
int gigaam_encoder_frames(int mel_frames) {
  return mel_frames < 1 ? 0 : (mel_frames - 1) / 4 + 1;
}

// Builds the graph for B utterances of T mel frames each. On a bad argument or a failed allocation
// the graph member stays null, which is what a caller has to test. Optional inputs that were not
// created stay null as well and must not be filled.
GigaamEncoderGraph gigaam_build_encoder(ggml_context* ctx, const GigaamTensors& w, const GigaamHParams& hp,
                                        int T, const std::string& backend_name, int batch, bool masks) {
  GigaamEncoderGraph g;
  if (ctx == nullptr || T < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
               static_cast<void*>(ctx), T);
    return g;
  }
  const int64_t B = std::max(batch, 1);
  g.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T, hp.num_mels, B);
  if (g.mel_in == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
    return g;
  }
  mark_input(g.mel_in, "mel.in");
  // Without masks the pointers below stay null and each stage skips its multiplication. A batch of
  // one gets no masks even when they are asked for.
  const bool with_masks = batch > 1 && masks;
  // Length after the first convolution, rounded up: T = 10 gives 5. mask_s1 is multiplied with
  // that output, so the two lengths must match.
  const int64_t t1 = (T - 1) / 2 + 1;
  const int64_t t_enc = gigaam_encoder_frames(T);
  if (with_masks) {
    g.mask_s1 = mark_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t1, 1, B), "enc.pre_encode.mask_s1");
    g.mask_s2 = mark_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t_enc, 1, B), "enc.pre_encode.mask_s2");
  }
  // Half of an odd kernel on each side makes a stride-2 stage return exactly (T - 1) / 2 + 1
  // frames; a kernel of 5 gives a pad of 2. An even kernel would break the mask lengths, and
  // check_geometry refuses it.
  const int pad = (hp.subs_kernel_size - 1) / 2;
  ggml_tensor* x = subsample_stage(ctx, g.mel_in, w.conv0_w, w.conv0_b, pad, g.mask_s1);
  x = subsample_stage(ctx, x, w.conv2_w, w.conv2_b, pad, g.mask_s2);
  // Swaps time and channels so that each frame is one contiguous row of d values, the layout the
  // norms and linear layers of the blocks work on.
  x = keep(g, ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.subsample.out");  // [d, T_enc, B]

  if (with_masks && !w.blocks.empty()) {
    // Both masks hold one value per frame and utterance. They differ in where the batch dimension
    // sits, so that each broadcasts against the tensors of its own module.
    g.attn_pad_mask = mark_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_enc, 1, 1, B), "enc.attn_pad_mask");
    g.conv_pad_mask = mark_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_enc, 1, B, 1), "enc.conv_pad_mask");
  }
  // Only the blocks read positions; an unused input would get no memory.
  if (!w.blocks.empty())
    g.positions = mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_enc), "enc.positions");

  ConformerConfig cfg;
  cfg.d_model = hp.d_model;
  cfg.n_heads = hp.n_heads;
  cfg.conv_kernel = hp.conv_kernel;
  cfg.direct_pw = use_direct_conv_pw(backend_name.c_str());
  cfg.direct_dw = true;
  cfg.conv_mask = g.conv_pad_mask;
  cfg.conv_layer_norm = true;
  // Flash attention is requested only for a named backend whose name does not contain "CPU"; an
  // empty name counts as no.
  const bool flash = !backend_name.empty() && backend_name.find("CPU") == std::string::npos;
  const int n = static_cast<int>(w.blocks.size());
  for (int i = 0; i < n; ++i) {
    const ConformerLayerWeights& b = w.blocks[static_cast<size_t>(i)];
    ggml_tensor* x1 = conformer_ff_half_residual(ctx, x, b.ff1_norm_w, b.ff1_norm_b, b.ff1_w1, b.ff1_b1,
                                                 b.ff1_w2, b.ff1_b2);
    ggml_tensor* a = layer_norm(ctx, x1, b.att_norm_w, b.att_norm_b);
    ggml_tensor* x2 = ggml_add(ctx, x1, rotary_attention(ctx, a, b, hp, g.positions, g.attn_pad_mask, flash));
    ggml_tensor* x3 = ggml_add(
        ctx, x2, conformer_conv_module(ctx, layer_norm(ctx, x2, b.conv_norm_w, b.conv_norm_b), b, cfg));
    x = conformer_ff_half_residual(ctx, x3, b.ff2_norm_w, b.ff2_norm_b, b.ff2_w1, b.ff2_b1, b.ff2_w2,
                                   b.ff2_b2);
    x = layer_norm(ctx, x, b.final_norm_w, b.final_norm_b);
    if (i == 0) {
      keep(g, x2, "enc.block.0.after_attn");
      keep(g, x3, "enc.block.0.after_conv");
    }
    // Keeps the first, middle and last block. With n = 16 these are 0, 7 and 15; with n = 1 the
    // single block is kept once.
    if (i == 0 || i == n / 2 - 1 || i == n - 1) keep(g, x, "enc.block." + std::to_string(i) + ".out");
  }
  g.encoded = tensor_set_name(x, "rnnt.encoded");
  // Marking a tensor as output stops the graph allocator from reusing its memory for later nodes,
  // so it can still be read after the run.
  ggml_set_output(g.encoded);
  g.enc_out = keep(g, ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.out");
  ggml_set_output(g.enc_out);
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (g.graph == nullptr) return g;
  // Expanding from enc_out pulls in all it depends on, `encoded` included, since enc_out is a
  // transposed copy of it.
  ggml_build_forward_expand(g.graph, g.enc_out);
  return g;
}

}  // namespace transcribe::gigaam

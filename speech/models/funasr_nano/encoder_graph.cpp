/*
 * Builds two separate ggml graphs, the audio encoder and the adaptor behind it. The adaptor starts
 * from an input tensor of its own, so the caller has to compute the encoder first and carry its
 * output across. Along the way the builders store intermediate tensors in the returned struct
 * under debug names. On an invalid argument they log and return a struct whose pointers are all
 * null, so the graph pointer tells whether the build went through.
 */
#include "speech/models/funasr_nano/encoder_graph.h"

#include <cmath>
#include <cstdio>

#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/graph_outputs.h"
#include "speech/core/log.h"
#include "speech/core/sanm_stack.h"

namespace transcribe::funasr_nano {
namespace {

// Addresses of the graph struct's fields, so that run_stack can write the chosen layer outputs
// straight into the result.
struct StackTaps {
  ggml_tensor** first;
  ggml_tensor** mid;
  ggml_tensor** last;
};

// The shared stack calls the lambda with a layer index and a role, and the role picks the field to
// fill. With prefix "enc.encoders" and index 3 the tensor is named "enc.encoders.3.out".
ggml_tensor* run_stack(ggml_context* ctx, ggml_tensor* x, const std::vector<SanmLayerWeights>& layers,
                       const SanmAttentionConfig& cfg, const char* prefix, StackTaps taps) {
  return sanm_encoder_stack(ctx, x, layers, cfg, [&](int i, SanmTap role, ggml_tensor* out) {
    char name[64];
    std::snprintf(name, sizeof name, "%s.%d.out", prefix, i);
    ggml_tensor** slot = role == SanmTap::kFirst    ? taps.first
                         : role == SanmTap::kMiddle ? taps.mid
                                                    : taps.last;
    *slot = debug_keep_named(out, name);
  });
}

// Pre-norm self-attention and feed-forward block of the adaptor, both with residuals.
ggml_tensor* adaptor_block(ggml_context* ctx, ggml_tensor* h, const FunAsrNanoAdaptorBlock& b,
                           const FunAsrNanoHParams& hp, int64_t T) {
  const float eps = hp.ad_layer_norm_eps;
  // validate has made sure that C equals dh * nh, which the reshapes below depend on: 8 heads of
  // 64 need rows of 512.
  const int64_t C = hp.ad_llm_dim, dh = hp.ad_d_head, nh = hp.ad_n_heads;
  ggml_tensor* n = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, h, eps), b.norm_attn_w), b.norm_attn_b);
  // Captures n by reference, so it projects whatever n holds at the call. All three calls must
  // come before n is reassigned for the feed-forward half. The permute swaps heads and frames, and
  // ggml_cont then lays the result out contiguously.
  auto heads = [&](ggml_tensor* w, ggml_tensor* bias) {
    ggml_tensor* y = linear(ctx, n, w, bias, true);
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, y, dh, nh, T), 0, 2, 1, 3));  // [dh, T, nh]
  };
  ggml_tensor* q = heads(b.q_w, b.q_b);
  ggml_tensor* k = heads(b.k_w, b.k_b);
  ggml_tensor* v = heads(b.v_w, b.v_b);
  // The null mask lets every frame attend to all the others. The scale is the usual 1/sqrt(dh),
  // 0.125 for heads of 64, and the two zeros switch off the ALiBi bias and the soft cap on the
  // logits.
  ggml_tensor* att =
      ggml_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f / std::sqrt(static_cast<float>(dh)), 0.0f,
                          0.0f);  // [dh, nh, T]
  // Asks the backend for F32 precision, as half precision can overflow or lose accuracy in
  // attention scores.
  ggml_prec_set_acc(att, GGML_PREC_F32);
  // Joins the heads again: [dh, nh, T] becomes [C, T], the shape of the residual h.
  att = ggml_reshape_2d(ctx, ggml_cont(ctx, att), C, T);
  h = ggml_add(ctx, h, linear(ctx, att, b.out_w, b.out_b, true));
  // The second norm reads h after the attention residual has been added, so the two halves run in
  // sequence.
  n = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, h, eps), b.norm_ffn_w), b.norm_ffn_b);
  ggml_tensor* f = ggml_relu(ctx, linear(ctx, n, b.fc1_w, b.fc1_b, true));
  return ggml_add(ctx, h, linear(ctx, f, b.fc2_w, b.fc2_b, true));
}

}  // namespace

FunAsrNanoEncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                           const FunAsrNanoHParams& hp, int32_t T_lfr) {
  FunAsrNanoEncoderGraph g;
  if (ctx == nullptr || T_lfr < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)",
               static_cast<void*>(ctx), T_lfr);
    return g;
  }
  const int64_t d_in = hp.enc_d_input;
  g.features = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_in, T_lfr);
  ggml_set_name(g.features, "frontend.in");
  ggml_set_input(g.features);
  debug_keep_named(g.features, "frontend.fbank.lfr.cmvn.out");
  g.pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_in, T_lfr);
  ggml_set_name(g.pos, "pe.in");
  ggml_set_input(g.pos);

  // The factor comes from d_model although the rows are d_input wide; a d_model of 512 gives about
  // 22.6. The positions are added after the scaling and so keep their own size.
  ggml_tensor* x =
      ggml_add(ctx, ggml_scale(ctx, g.features, std::sqrt(static_cast<float>(hp.enc_d_model))), g.pos);
  g.embed_out = debug_keep_named(x, "enc.embed.out");

  SanmAttentionConfig cfg;
  cfg.n_heads = hp.enc_n_heads;
  cfg.n_feat = hp.enc_d_model;
  cfg.fsmn_kernel = hp.enc_kernel_size;
  cfg.use_flash = true;
  // Built apart from the stack because its input rows are still d_input wide, while later layers
  // work at d_model.
  x = sanm_encoder_layer0(ctx, x, w.encoders0, cfg);
  g.encoders0_out = debug_keep_named(x, "enc.encoders0.0.out");
  x = run_stack(ctx, x, w.encoders, cfg, "enc.encoders",
                {&g.encoders_first, &g.encoders_mid, &g.encoders_last});
  x = layer_norm_eps12(ctx, x, w.after_norm_w, w.after_norm_b);
  g.after_norm_out = debug_keep_named(x, "enc.after_norm.out");
  // The second stack reads the normalised output of the first and gets a final norm of its own, so
  // the order of these four steps is part of the model.
  x = run_stack(ctx, x, w.tp_encoders, cfg, "enc.tp_encoders", {&g.tp_first, &g.tp_mid, &g.tp_last});
  x = layer_norm_eps12(ctx, x, w.tp_norm_w, w.tp_norm_b);
  g.output = debug_keep_named(x, "enc.tp_norm.out");
  g.graph = new_output_graph(ctx, 8192, "funasr_nano", "encoder", {g.output});
  return g;
}

FunAsrNanoAdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                           const FunAsrNanoHParams& hp, int32_t T_in) {
  FunAsrNanoAdaptorGraph g;
  if (ctx == nullptr || T_in < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", T_in);
    return g;
  }
  // Rows have the encoder's output width; validate requires ad_encoder_dim to equal enc_d_model.
  g.input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.ad_encoder_dim, T_in);
  ggml_set_name(g.input, "adaptor.enc_in");
  ggml_set_input(g.input);
  ggml_tensor* h = linear(ctx, g.input, w.linear1_w, w.linear1_b, true);
  g.linear1_out = debug_keep_named(h, "adaptor.linear1.out");
  h = ggml_relu(ctx, h);
  h = linear(ctx, h, w.linear2_w, w.linear2_b, true);
  g.linear2_out = debug_keep_named(h, "adaptor.linear2.out");
  // Only the first block is kept for dumping; with no blocks block0_out stays null.
  for (size_t i = 0; i < w.adaptor_blocks.size(); ++i) {
    h = adaptor_block(ctx, h, w.adaptor_blocks[i], hp, T_in);
    if (i == 0) g.block0_out = debug_keep_named(h, "adaptor.blocks.0.out");
  }
  if (h == g.linear2_out) {
    // Without blocks the output is the linear2 result, copied so that it can carry its own name.
    h = ggml_cont(ctx, h);
  }
  g.output = debug_keep_named(h, "adaptor.out");
  g.graph = new_output_graph(ctx, 2048, "funasr_nano", "adaptor", {g.output});
  return g;
}

}  // namespace transcribe::funasr_nano

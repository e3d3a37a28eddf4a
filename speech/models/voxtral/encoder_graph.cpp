// The Whisper-style audio encoder and the frame-stacking projector.
#include <cmath>
#include <string>

#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/graph_outputs.h"
#include "speech/core/log.h"
#include "speech/models/voxtral/graphs.h"

namespace transcribe::voxtral {
namespace {

// Both builders pass this fixed limit to new_output_graph, while the number of nodes grows with
// the layers in enc_layers.
constexpr int kEncoderGraphNodes = 8192;

// Convolution over time, bias per channel, exact GELU. x [T, C_in, B] -> [T', C_out, B].
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias,
                       int stride) {
  // The time axis comes first here because the convolution slides along ne[0]; callers must
  // permute mel into [T, C] before the call.
  ggml_tensor* y = conv1d_im2col(ctx, kernel, x, stride, 1, 1);
  // The bias [C_out] becomes [1, C_out, 1], so ggml_add broadcasts one value per channel over time
  // steps and chunks.
  y = ggml_add(ctx, y, ggml_reshape_3d(ctx, bias, 1, bias->ne[0], 1));
  return ggml_gelu_erf(ctx, y);
}

// Unmasked attention over T frames of each chunk; q, k, v [d, T, B] -> [d, T, B].
ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                            const VoxtralHParams& hp, bool use_flash) {
  // T and B are read from q alone, so k and v must have the same frame and chunk counts. Row width
  // must equal hd * nh for the reshape to hold.
  const int64_t hd = hp.enc_head_dim, nh = hp.enc_n_heads, T = q->ne[1], B = q->ne[2];
  // Dividing by sqrt(hd) keeps the softmax input from growing with head width; hd = 64 gives a
  // scale of 0.125. Both attention paths use the same factor.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  auto heads = [&](ggml_tensor* t) {  // [hd, T, nh, B]
    // The permute leaves a non-contiguous view, and ggml_cont copies it into plain order for the
    // operations that follow.
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, nh, T, B), 0, 2, 1, 3));
  };
  ggml_tensor* qh = heads(q);
  ggml_tensor* kh = heads(k);
  ggml_tensor* vh = heads(v);
  if (use_flash) {
    // The null mask lets each frame attend to the whole chunk, later frames included. The result
    // already has heads next to hd, so a reshape alone joins them.
    ggml_tensor* out = ggml_flash_attn_ext(ctx, qh, kh, vh, nullptr, scale, 0.0f, 0.0f);  // [hd, nh, T, B]
    return ggml_reshape_3d(ctx, out, hd * nh, T, B);
  }
  ggml_tensor* scores = ggml_mul_mat(ctx, kh, qh);  // [T_k, T_q, nh, B]
  // Softmax runs over ne[0], the key axis, so the weights of each query sum to 1; the scale is
  // applied to the scores first.
  scores = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
  // ggml_mul_mat contracts ne[0] of both operands, so the values need time in front to meet the
  // T_k axis of the scores.
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));  // [T, hd, nh, B]
  ggml_tensor* out = ggml_mul_mat(ctx, vt, scores);                     // [hd, T_q, nh, B]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));             // [hd, nh, T, B]
  return ggml_reshape_3d(ctx, out, hd * nh, T, B);
}

// Pre-norm transformer block: each half normalises its input, transforms it and adds the result to
// the unnormalised x. The final scale is therefore left to the ln_post norm that the builders
// apply after the last layer.
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const VoxtralEncoderLayer& l,
                           const VoxtralHParams& hp, bool use_flash) {
  ggml_tensor* h = layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b);
  ggml_tensor* q = linear(ctx, h, l.q_w, l.q_b, true);
  // The key projection has no bias weight, unlike query, value and output.
  ggml_tensor* k = linear(ctx, h, l.k_w, nullptr, true);
  ggml_tensor* v = linear(ctx, h, l.v_w, l.v_b, true);
  ggml_tensor* att = self_attention(ctx, q, k, v, hp, use_flash);
  x = ggml_add(ctx, x, linear(ctx, att, l.out_w, l.out_b, true));
  h = layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
  h = ggml_gelu_erf(ctx, linear(ctx, h, l.fc1_w, l.fc1_b, true));
  return ggml_add(ctx, x, linear(ctx, h, l.fc2_w, l.fc2_b, true));
}

// Convolutions and positions: mel [bins, frames, B] -> [d_model, T_enc, B].
ggml_tensor* encoder_front(ggml_context* ctx, ggml_tensor* mel, const VoxtralWeights& w) {
  ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [frames, bins, B]
  x = conv_gelu(ctx, x, w.conv0_w, w.conv0_b, 1);
  // Stride 2 halves the time axis, so 3000 mel frames give T_enc = 1500; this is why the builders
  // insist on an even frame count.
  x = conv_gelu(ctx, x, w.conv1_w, w.conv1_b, 2);        // [T_enc, d, B]
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [d, T_enc, B]
  // The position table is added whole, not sliced, so T_enc must match its length; the builders'
  // max_source_positions check guards this. The same table is broadcast over all chunks.
  return ggml_add(ctx, x, w.pos_emb);
}

// Stacks downsample_factor consecutive frames (earliest first) into one audio token, then
// the two linear layers with an exact GELU between them.
ggml_tensor* project(ggml_context* ctx, ggml_tensor* enc, const VoxtralWeights& w, const VoxtralHParams& hp) {
  const int64_t B = enc->ne[2];
  const int64_t D = enc->ne[1] / hp.downsample_factor;
  // Frames lie one after another in memory, so widening the row joins neighbours without moving
  // data. With d_model 1280 and factor 4, [1280, 1500] becomes [5120, 375]. It needs
  // proj_input_dim = d_model * factor and a divisible T_enc, both enforced by validate in
  // hparams.cpp.
  ggml_tensor* stacked = ggml_reshape_3d(ctx, ggml_cont(ctx, enc), hp.proj_input_dim, D, B);
  ggml_tensor* h = ggml_gelu_erf(ctx, mul_mat_marked(ctx, w.proj_linear_1, stacked));
  return mul_mat_marked(ctx, w.proj_linear_2, h);
}

}  // namespace

// Builds the single-chunk graph and keeps the encoder output and each layer's output reachable for
// debugging. A refused argument is logged and returns an empty struct, so callers test graph for
// null before using any member.
VoxtralEncoderGraph build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                        int32_t n_mel_frames, bool use_flash) {
  VoxtralEncoderGraph g;
  if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)",
               n_mel_frames);
    return g;
  }
  if (n_mel_frames / 2 != hp.max_source_positions) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
               n_mel_frames / 2, hp.max_source_positions, 2 * hp.max_source_positions);
    return g;
  }
  g.mel = mark_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames), "enc.mel.in");
  ggml_tensor* x = encoder_front(ctx, g.mel, w);
  for (size_t l = 0; l < w.enc_layers.size(); ++l) {
    x = encoder_layer(ctx, x, w.enc_layers[l], hp, use_flash);
    g.block_outputs.push_back(debug_keep_block_output(x, "enc", static_cast<int>(l)));
  }
  g.enc_out = tensor_set_name(layer_norm(ctx, x, w.ln_post_w, w.ln_post_b), "enc.out");
  debug_keep_tensor(g.enc_out);
  g.output = tensor_set_name(project(ctx, g.enc_out, w, hp), "proj.out");
  debug_keep_tensor(g.output);
  g.graph = new_output_graph(ctx, kEncoderGraphNodes, "voxtral", "encoder", {g.output}, {g.enc_out});
  // mel, output and the others are already set by now; returning a fresh struct keeps the promise
  // that a refusal leaves every member null.
  if (g.graph == nullptr) return VoxtralEncoderGraph{};
  // ggml_build_forward_expand skips nodes the graph already holds, so this adds only those not
  // reached from the outputs.
  for (ggml_tensor* b : g.block_outputs) ggml_build_forward_expand(g.graph, b);
  return g;
}

// Runs the same layers with chunks along ne[2], so one compute serves n_chunks mels of equal
// length. It accepts only flash attention and exposes neither enc_out nor layer outputs.
VoxtralEncoderBatchGraph build_encoder_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                                     const VoxtralHParams& hp, int32_t n_mel_frames,
                                                     int32_t n_chunks, bool use_flash) {
  VoxtralEncoderBatchGraph g;
  if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0 || !use_flash || n_chunks < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
               n_mel_frames, n_chunks, use_flash ? 1 : 0);
    return g;
  }
  if (n_mel_frames / 2 != hp.max_source_positions) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d",
               n_mel_frames / 2, hp.max_source_positions);
    return g;
  }
  g.mel = mark_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames, n_chunks),
                     "enc.mel.in.batched");
  ggml_tensor* x = encoder_front(ctx, g.mel, w);
  for (const VoxtralEncoderLayer& l : w.enc_layers) x = encoder_layer(ctx, x, l, hp, true);
  x = layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
  g.output = tensor_set_name(project(ctx, x, w, hp), "proj.out.batched");
  g.graph = new_output_graph(ctx, kEncoderGraphNodes, "voxtral", "encoder(batched)", {g.output});
  if (g.graph == nullptr) return VoxtralEncoderBatchGraph{};
  return g;
}

}  // namespace transcribe::voxtral

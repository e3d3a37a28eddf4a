// The causal encoder over a whole clip (or several clips of one length at once): left-padded
// convolutions, sliding-window self-attention layers, final norm and projector.
#include <algorithm>
#include <cmath>
#include <string>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/graph_outputs.h"
#include "speech/core/log.h"
#include "speech/models/voxtral_realtime/encoder_blocks.h"
#include "speech/models/voxtral_realtime/graphs.h"

namespace transcribe::voxtral_realtime {
namespace enc {

// Turns mel frames into audio embeddings: two convolutions halve the frame rate, the layers attend
// within a sliding window, and the projector merges groups of frames into tokens. The functions in
// `enc` do not care where keys and values come from: `layer` takes them from the same clip, the
// chunk graphs from a cache. The builders only describe the computation, so the caller must fill
// the mel, the positions and the window mask before running a graph.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias,
                       int stride) {
  ggml_tensor* y = conv1d_im2col(ctx, kernel, x, stride, 0, 1);
  // The bias becomes [1, C, 1], which broadcasts over time and batch of the [T, C, B] result.
  y = ggml_add(ctx, y, ggml_reshape_3d(ctx, bias, 1, bias->ne[0], 1));
  return ggml_gelu_erf(ctx, y);
}

// `x` itself is not normed in place, because finish_layer needs the raw input for the residual.
// Only q and k are rotated, and k has no bias. Keys leave here already rotated, so a cached key
// keeps the position it was computed with.
Projected project_qkv(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, const HParams& hp,
                      ggml_tensor* positions) {
  const int64_t hd = hp.enc_head_dim, nh = hp.enc_n_heads, T = x->ne[1], B = x->ne[2];
  ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), l.norm_attn);
  // The frame axis must be third at this point, as ggml_rope_ext matches it with the length of
  // `positions`. The swap with the head axis comes later.
  auto heads = [&](ggml_tensor* t) { return ggml_reshape_4d(ctx, t, hd, nh, T, B); };
  auto rope = [&](ggml_tensor* t) {
    return ggml_rope_ext(ctx, t, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX,
                         hp.enc_max_positions, hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  };
  Projected p;
  p.q = rope(heads(linear(ctx, h, l.q_w, l.q_b, true)));
  p.k = rope(heads(linear(ctx, h, l.k_w, nullptr, true)));
  p.v = heads(linear(ctx, h, l.v_w, l.v_b, true));
  return p;
}

// Both branches compute the same attention; k and v arrive with the head axis already third, q
// does not and is permuted here.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const HParams& hp, bool use_flash) {
  const int64_t hd = hp.enc_head_dim, nh = hp.enc_n_heads, Tq = q->ne[2], B = q->ne[3];
  // Division by the root of the head size: a head_dim of 64 gives 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* qp = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, Tq, nh, B]
  if (use_flash) {
    ggml_tensor* out = ggml_flash_attn_ext(ctx, qp, k, v, mask, scale, 0.0f, 0.0f);  // [hd, nh, Tq, B]
    return ggml_reshape_3d(ctx, out, hd * nh, Tq, B);
  }
  // Keys read from the streaming cache are strided views, so this branch first makes them dense;
  // keys from `layer` are dense already.
  if (!ggml_is_contiguous(k)) k = ggml_cont(ctx, k);
  ggml_tensor* scores = ggml_mul_mat(ctx, k, qp);  // [Tk, Tq, nh, B]
  // The scores are multiplied by `scale` before the mask is added, so a mask value of minus
  // infinity ends up as weight zero.
  scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
  // ggml_mul_mat sums over the first axis of both operands, so the values need Tk in front to be
  // weighted by the scores.
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, hd, nh, B]
  ggml_tensor* out = ggml_mul_mat(ctx, vt, scores);                    // [hd, Tq, nh, B]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));            // [hd, nh, Tq, B]
  return ggml_reshape_3d(ctx, out, hd * nh, Tq, B);
}

// `x` must be the layer's input before its norm. The feed-forward norm is taken after the
// attention residual has been added, so the two halves cannot be reordered.
ggml_tensor* finish_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* attention, const EncoderLayer& l,
                          const HParams& hp) {
  x = ggml_add(ctx, x, linear(ctx, attention, l.out_w, l.out_b, true));
  ggml_tensor* g = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), l.norm_ffn);
  ggml_tensor* a =
      ggml_mul(ctx, ggml_silu(ctx, mul_mat_marked(ctx, l.gate, g)), mul_mat_marked(ctx, l.up, g));
  return ggml_add(ctx, x, linear(ctx, a, l.down, l.down_b, true));
}

ggml_tensor* final_norm(ggml_context* ctx, ggml_tensor* x, const Weights& w, const HParams& hp) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), w.enc_norm);
}

// Frames beyond the last full group are left out: with 10 frames and a factor of 4, n_audio is 2
// and the view covers frames 0 to 7. `enc` must be contiguous for the view to be right.
ggml_tensor* project(ggml_context* ctx, ggml_tensor* enc, const Weights& w, const HParams& hp,
                     int64_t n_audio) {
  const int64_t B = enc->ne[2];
  const size_t es = ggml_element_size(enc);
  // Consecutive frames are adjacent in memory, so a token's frames are one row of input_dim.
  ggml_tensor* stacked = ggml_view_3d(ctx, enc, hp.proj_input_dim, n_audio, B,
                                      static_cast<size_t>(hp.proj_input_dim) * es, enc->nb[2], 0);
  // With such leftover frames there is a gap between one clip and the next, which the copy closes.
  // A single clip has no next one, so its view is dense as it stands.
  if (B > 1) stacked = ggml_cont(ctx, stacked);
  ggml_tensor* h = ggml_gelu_erf(ctx, mul_mat_marked(ctx, w.proj_1, stacked));
  return mul_mat_marked(ctx, w.proj_2, h);
}

}  // namespace enc

namespace {

constexpr int kEncoderGraphNodes = 8192;

// mel [M, T_mel, B] -> [D, T_enc, B]: zero frames on the left only, so no frame sees the future.
ggml_tensor* conv_front(ggml_context* ctx, ggml_tensor* mel, const Weights& w) {
  ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [T_mel, M, B]
  // Two zero frames before a kernel of width 3 keep the length: 8 frames become 10, then 8 again.
  x = ggml_pad_ext(ctx, x, 2, 0, 0, 0, 0, 0, 0, 0);
  x = enc::conv_gelu(ctx, x, w.conv0_w, w.conv0_b, 1);
  // One zero frame before the stride of 2 halves the length, rounding down: 8 frames give 4, and 9
  // also give 4. Output frame j reads input frames 2j - 1 to 2j + 1.
  x = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0);
  x = enc::conv_gelu(ctx, x, w.conv1_w, w.conv1_b, 2);
  return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
}

// Keys and values are put into the [hd, T, nh, B] layout that `attend` expects, the same one the
// streaming graph gets from its cache views.
ggml_tensor* layer(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, const HParams& hp,
                   ggml_tensor* positions, ggml_tensor* mask, bool use_flash) {
  const enc::Projected p = enc::project_qkv(ctx, x, l, hp, positions);
  ggml_tensor* k = ggml_cont(ctx, ggml_permute(ctx, p.k, 0, 2, 1, 3));
  ggml_tensor* v = ggml_cont(ctx, ggml_permute(ctx, p.v, 0, 2, 1, 3));
  return enc::finish_layer(ctx, x, enc::attend(ctx, p.q, k, v, mask, hp, use_flash), l, hp);
}

}  // namespace

namespace {

// Rows [q0, q1) of the encoder's window mask.
std::vector<uint16_t> window_mask_rows(int32_t T, int32_t window, int32_t q0, int32_t q1) {
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
  std::vector<uint16_t> rows(static_cast<size_t>(q1 - q0) * static_cast<size_t>(T), shut);
  // Frame q may see itself and the window - 1 frames before it. With window = 3, row 4 opens
  // columns 2, 3 and 4, and row 1 opens 0 and 1. The window must be at least 1, or a row would
  // have no open column for the softmax.
  for (int32_t q = q0; q < q1; ++q)
    for (int32_t k = q; k >= 0 && q - k < window; --k) rows[static_cast<size_t>(q - q0) * T + k] = open;
  return rows;
}

}  // namespace

std::vector<uint16_t> encoder_window_mask(int32_t T, int32_t window) {
  return window_mask_rows(T, window, 0, T);
}

// Writes the same values as encoder_window_mask, but never holds the whole T * T matrix on the
// host. The tensor must already have its backend memory.
void upload_encoder_window_mask(ggml_tensor* mask, int32_t T, int32_t window) {
  constexpr int32_t kRowsPerBlock = 1024;
  const size_t row_bytes = static_cast<size_t>(T) * sizeof(uint16_t);
  for (int32_t q0 = 0; q0 < T; q0 += kRowsPerBlock) {
    // The last block may be short: T = 3000 gives blocks of 1024, 1024 and 952 rows.
    const int32_t q1 = q0 + std::min(kRowsPerBlock, T - q0);
    const std::vector<uint16_t> rows = window_mask_rows(T, window, q0, q1);
    ggml_backend_tensor_set(mask, rows.data(), static_cast<size_t>(q0) * row_bytes,
                            rows.size() * sizeof(uint16_t));
  }
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t T_mel,
                                 bool use_flash) {
  EncoderGraph g;
  if (ctx == nullptr || T_mel < 5) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", T_mel);
    return g;
  }
  const int64_t T_enc = encoder_frames(T_mel);
  // Integer division drops an incomplete last group: 100 mel frames give 50 encoder frames, and a
  // factor of 4 then gives 12 tokens. Fewer frames than one group is an error.
  const int64_t n_audio = T_enc / hp.downsample_factor;
  if (n_audio < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: T_enc=%d too small", static_cast<int>(T_enc));
    return g;
  }
  g.mel = named_input(ctx, GGML_TYPE_F32, hp.num_mel_bins, T_mel, 1, 1, "enc.mel.in");
  g.positions = named_input(ctx, GGML_TYPE_I32, T_enc, 1, 1, 1, "enc.positions");
  g.mask = named_input(ctx, GGML_TYPE_F16, T_enc, T_enc, 1, 1, "enc.attn_mask");
  g.embedder_out = tensor_set_name(conv_front(ctx, g.mel, w), "enc.embedder.out");
  debug_keep_tensor(g.embedder_out);
  ggml_tensor* x = g.embedder_out;
  for (size_t l = 0; l < w.enc_layers.size(); ++l) {
    x = layer(ctx, x, w.enc_layers[l], hp, g.positions, g.mask, use_flash);
    g.block_outputs.push_back(debug_keep_block_output(x, "enc", static_cast<int>(l)));
  }
  g.enc_out = tensor_set_name(enc::final_norm(ctx, x, w, hp), "enc.out");
  debug_keep_tensor(g.enc_out);
  // Drops the batch axis of length 1, so the caller gets a plain [hidden_size, n_audio] matrix.
  g.output = ggml_reshape_2d(ctx, enc::project(ctx, g.enc_out, w, hp, n_audio), hp.hidden_size, n_audio);
  tensor_set_name(g.output, "proj.out");
  debug_keep_tensor(g.output);
  g.graph = new_output_graph(ctx, kEncoderGraphNodes, "voxtral_realtime", "encoder", {g.output},
                             {g.embedder_out, g.enc_out});
  if (g.graph == nullptr) return EncoderGraph{};
  for (ggml_tensor* b : g.block_outputs) ggml_build_forward_expand(g.graph, b);
  g.T_enc = static_cast<int32_t>(T_enc);
  g.n_audio = static_cast<int32_t>(n_audio);
  return g;
}

// The clips must share one T_mel, since positions and mask exist once and are broadcast over the
// batch. The output keeps its third axis, [hidden_size, n_audio, B], and no block outputs are
// collected.
EncoderBatchGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                              int32_t T_mel, int32_t B, bool use_flash) {
  EncoderBatchGraph g;
  if (ctx == nullptr || T_mel < 5 || B < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)", T_mel, B);
    return g;
  }
  const int64_t T_enc = encoder_frames(T_mel);
  const int64_t n_audio = T_enc / hp.downsample_factor;
  if (n_audio < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): T_enc=%d too small",
               static_cast<int>(T_enc));
    return g;
  }
  g.mel = named_input(ctx, GGML_TYPE_F32, hp.num_mel_bins, T_mel, B, 1, "enc.mel.in.batched");
  g.positions = named_input(ctx, GGML_TYPE_I32, T_enc, 1, 1, 1, "enc.positions.batched");
  g.mask = named_input(ctx, GGML_TYPE_F16, T_enc, T_enc, 1, 1, "enc.attn_mask.batched");
  ggml_tensor* x = conv_front(ctx, g.mel, w);
  for (const EncoderLayer& l : w.enc_layers) x = layer(ctx, x, l, hp, g.positions, g.mask, use_flash);
  x = enc::final_norm(ctx, x, w, hp);
  g.output = tensor_set_name(enc::project(ctx, x, w, hp, n_audio), "proj.out.batched");
  g.graph = new_output_graph(ctx, kEncoderGraphNodes, "voxtral_realtime", "encoder(batched)", {g.output});
  if (g.graph == nullptr) return EncoderBatchGraph{};
  g.T_enc = static_cast<int32_t>(T_enc);
  g.n_audio = static_cast<int32_t>(n_audio);
  return g;
}

}  // namespace transcribe::voxtral_realtime

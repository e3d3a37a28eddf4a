// The streaming Moonshine encoder (per-frame normalisation, learned compression, frame
// projection, two causal strided convolutions, sliding-window transformer layers) and the
// adapter that adds one learned position per encoder frame.
#include <cmath>
#include <cstdio>

#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"
#include "speech/models/moonshine_streaming/graphs.h"

namespace transcribe::moonshine_streaming {
namespace {

constexpr size_t kEncoderGraphNodes = 8192;
constexpr size_t kAdapterGraphNodes = 4096;
// One less than the convolution kernels' width of 5. Padding this much on the left and nothing on
// the right makes each output depend on the current and earlier frames only.
constexpr int kCausalPad = 4;

// Frame-major [C, T] -> causal strided convolution with bias -> time-major [T', C_out].
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* frames, ggml_tensor* kernel, ggml_tensor* bias) {
  // ggml_transpose gives a non-contiguous view, so ggml_cont lays it out anew, with time as the
  // first dimension, which the padding and the convolution work along.
  ggml_tensor* time_major = ggml_cont(ctx, ggml_transpose(ctx, frames));
  time_major = ggml_pad_ext(ctx, time_major, kCausalPad, 0, 0, 0, 0, 0, 0, 0);
  // Stride 2 with no further padding: T inputs become (T + 4 - 5) / 2 + 1 outputs, which equals (T
  // + 1) / 2 rounded down, so 7 frames give 4.
  ggml_tensor* y = conv1d_im2col(ctx, kernel, time_major, 2, 0, 1);
  y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
  // Reshaping the bias to [1, C_out] lets the addition repeat each channel's value over all time
  // steps.
  return ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
}

ggml_tensor* frame_major(ggml_context* ctx, ggml_tensor* x) {
  return ggml_cont(ctx, ggml_transpose(ctx, x));
}

}  // namespace

// Must agree with the two convolutions of build_encoder_graph, each of which halves the length and
// rounds up. For example, 10 input frames give 5 and then 3. A count beyond INT32_MAX yields 0
// instead of a truncated number.
int32_t encoder_frames(const MoonshineStreamingHParams& hp, int64_t n_samples) {
  if (hp.frame_len < 1 || n_samples < hp.frame_len || n_samples % hp.frame_len != 0) return 0;
  const int64_t c = n_samples / hp.frame_len;
  const int64_t t = ((c + 1) / 2 + 1) / 2;
  return t > INT32_MAX ? 0 : static_cast<int32_t>(t);
}

// Both widths are exclusive bounds, and the left one counts the frame itself. With left 3 and
// right 2, row 5 sees columns 3, 4, 5 and 6; a right width of 0 or 1 shows no future frame. The
// caller provides room for T * T floats.
void fill_window_mask(int T, int left, int right, float* out) {
  if (T < 1 || out == nullptr) return;
  for (int i = 0; i < T; ++i)
    for (int j = 0; j < T; ++j) {
      const bool visible = (j <= i && i - j < left) || (j > i && j - i < right);
      out[static_cast<size_t>(i) * T + j] = visible ? 0.0f : -INFINITY;
    }
}

// With 12 layers the quarter points are 2.75, 5.5 and 8.25, so layers 0, 3, 6, 8 and 11 are
// picked. In the default rounding mode nearbyint takes halves to the even neighbour, which matters
// when matching layers against another implementation.
bool dump_layer_selected(int layer, int n_layers) {
  if (n_layers <= 8) return true;
  const double last = n_layers - 1;
  return layer == 0 || layer == n_layers - 1 || layer == static_cast<int>(std::nearbyint(last * 0.25)) ||
         layer == static_cast<int>(std::nearbyint(last * 0.5)) ||
         layer == static_cast<int>(std::nearbyint(last * 0.75));
}

MoonshineStreamingEncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                   const MoonshineStreamingHParams& hp, int32_t n_samples,
                                                   bool use_flash) {
  MoonshineStreamingEncoderGraph g;
  const int32_t W = hp.frame_len;
  if (ctx == nullptr || n_samples < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
               static_cast<void*>(ctx), n_samples);
    return g;
  }
  // Comes before the remainder test below, which would divide by zero for a frame length of 0.
  // Past both tests there is at least one whole frame, so T_enc is at least 1.
  if (W < 1 || n_samples < W) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "moonshine_streaming encoder: input too short (n_samples=%d \xE2\x86\x92 T_enc=0)", n_samples);
    return g;
  }
  if (n_samples % W != 0) {
    log_printf(
        TRANSCRIBE_LOG_ERROR,
        "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
        "before calling)",
        n_samples, W);
    return g;
  }
  const int64_t c = n_samples / W;
  g.T_enc = encoder_frames(hp, n_samples);
  const int32_t T = g.T_enc;
  g.audio = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples);
  debug_keep_named(g.audio, "enc.audio.in");
  ggml_set_input(g.audio);

  // Each column of the reshaped audio is one frame of W samples, and ggml_norm works along
  // columns, so every frame gets its own mean and variance, with no statistics carried between
  // frames.
  ggml_tensor* x = ggml_norm(ctx, ggml_reshape_2d(ctx, g.audio, W, c), hp.cmvn_eps);
  g.cmvn = debug_keep_named(x, "enc.embedder.cmvn.out");
  // The gain is stored as a logarithm, so its exponential is positive whatever the weight, and the
  // single value is broadcast over all samples. The asinh that follows keeps the sign and
  // compresses large values: 0 stays 0, and -1 becomes about -0.88.
  ggml_tensor* y = ggml_mul(ctx, x, ggml_exp(ctx, w.comp_log_k));
  // asinh(y) = ln(y + sqrt(y^2 + 1))
  x = ggml_log(ctx, ggml_add(ctx, y, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, y), 1.0f, 1.0f))));
  g.comp = debug_keep_named(x, "enc.embedder.comp.out");
  x = ggml_silu(ctx, mul_mat_marked(ctx, w.linear_w, x));  // [d, c]
  g.linear = debug_keep_named(x, "enc.embedder.linear.out");
  x = frame_major(ctx, ggml_silu(ctx, causal_conv(ctx, x, w.conv1_w, w.conv1_b)));
  g.conv1 = debug_keep_named(x, "enc.embedder.conv1.out");  // [2d, c1]
  // Unlike the first convolution, this one has no activation after it.
  x = frame_major(ctx, causal_conv(ctx, x, w.conv2_w, w.conv2_b));
  g.conv2 = debug_keep_named(x, "enc.embedder.conv2.out");  // [d, T]

  const rotary_encdec::AttentionShape shape = encoder_attention(hp, use_flash);
  const rotary_encdec::Rotary none;
  char name[64];
  const int n_layers = static_cast<int>(w.encoder.size());
  for (int l = 0; l < n_layers; ++l) {
    // Each layer has its own mask because window widths are set per layer. It stays F32 so that
    // the output of fill_window_mask can be uploaded as it is; the cast to F16 inside the graph
    // gives the type ggml's flash attention expects.
    ggml_tensor* mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, T, T);
    std::snprintf(name, sizeof name, "enc.swa_mask.%d", l);
    tensor_set_name(mask, name);
    ggml_set_input(mask);
    g.masks.push_back(mask);
    x = rotary_encdec::encoder_layer(ctx, x, w.encoder[static_cast<size_t>(l)], shape, none, nullptr,
                                     ggml_cast(ctx, mask, GGML_TYPE_F16));
    if (dump_layer_selected(l, n_layers)) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", l);
      // Tensor and layer index are pushed together, so entry n of blocks is the output of layer
      // block_layers[n], not of layer n.
      g.blocks.push_back(debug_keep_named(x, name));
      g.block_layers.push_back(l);
    }
  }
  g.output = layer_norm(ctx, x, w.enc_final_norm, nullptr);
  debug_keep_named(g.output, "enc.final");
  ggml_set_output(g.output);
  g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: ggml_new_graph_custom failed");
    return g;
  }
  // Expanding from the final output pulls in all the nodes it depends on, the taps included.
  ggml_build_forward_expand(g.graph, g.output);
  return g;
}

MoonshineStreamingAdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                   const MoonshineStreamingHParams& hp, int32_t T_enc) {
  MoonshineStreamingAdapterGraph g;
  if (ctx == nullptr || T_enc < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)",
               static_cast<void*>(ctx), T_enc);
    return g;
  }
  // Without a projection the sum keeps the encoder's width and goes to the decoder as it is, so
  // the two widths have to match.
  if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
               hp.enc_d_model, hp.dec_d_model);
    return g;
  }
  g.encoder_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, T_enc);
  tensor_set_name(g.encoder_in, "adapter.encoder_in");
  ggml_set_input(g.encoder_in);
  // Positions arrive as data, so the graph does not assume that a chunk starts at 0: one starting
  // at frame 40 can pass 40, 41 and so on. Each id must be below the row count of the position
  // table.
  g.pos_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_enc);
  tensor_set_name(g.pos_ids, "adapter.pos_ids");
  ggml_set_input(g.pos_ids);
  g.pos_emb = debug_keep_named(ggml_get_rows(ctx, w.pos_emb, g.pos_ids), "adapter.pos_emb");
  ggml_set_output(g.pos_emb);
  // Added before the projection because the position table has the encoder's width.
  ggml_tensor* s = ggml_add(ctx, g.encoder_in, g.pos_emb);
  if (hp.adapter_has_proj) s = mul_mat_marked(ctx, w.adapter_proj, s);
  g.output = debug_keep_named(s, "adapter.out");
  ggml_set_output(g.output);
  g.graph = ggml_new_graph_custom(ctx, kAdapterGraphNodes, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.pos_emb);
  ggml_build_forward_expand(g.graph, g.output);
  return g;
}

}  // namespace transcribe::moonshine_streaming
